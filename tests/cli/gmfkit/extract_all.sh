# No index: every tile.
mkdir out
$G extract build/demo/sample.gmf out
ls -1 out
