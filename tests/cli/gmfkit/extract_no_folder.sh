# The folder must exist.
$G extract build/demo/sample.gmf nodir 0
