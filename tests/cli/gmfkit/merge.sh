$G subset build/demo/sample.gmf build/demo/top_row.gmf 0-2 6
$G merge build/demo/top_row.gmf build/demo/sample.gmf build/demo/merged.gmf
build/tools/tallix/tallix build/demo/merged.gmf | head -2
