mkdir -p build/demo/extracted
$G extract build/demo/sample.gmf build/demo/extracted 6-7
ls -1 build/demo/extracted
$G extract build/demo/sample.gmf build/demo/extracted 8
echo $?
