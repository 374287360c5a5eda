# The output is the input file itself: refused before anything is written.
$G subset build/demo/sample.gmf build/demo/sample.gmf 0
echo $?
$G list build/demo/sample.gmf | cut -f1,2
