$G subset build/demo/sample.gmf build/demo/top_row.gmf 0-2 6
$G list build/demo/top_row.gmf
$G subset build/demo/sample.gmf build/demo/bad.gmf 2 9
echo $?
$G subset build/demo/sample.gmf build/demo/bad.gmf 2 x
echo $?
