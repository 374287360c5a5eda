# The output is the input file itself: to be refused before anything is written (this golden still shows the input replaced).
$G subset build/demo/sample.gmf build/demo/sample.gmf 0
echo $?
$G list build/demo/sample.gmf | cut -f1,2
