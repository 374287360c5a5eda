# Every subcommand with a wrong argument count: its usage on standard error, status 2.
$G list
echo $?
$G footprints build/demo/sample.gmf
echo $?
$G extract build/demo/sample.gmf
echo $?
$G pack build/demo/sample.kal build/demo/tiles
echo $?
$G subset build/demo/sample.gmf out.gmf
echo $?
$G merge build/demo/sample.gmf out.gmf
echo $?
$G select build/demo/sample.gmf build/demo/middle.ovl
echo $?
$G kal build/demo/sample.gmf
echo $?
$G worldfile build/demo/sample.gmf a b
echo $?
ls
