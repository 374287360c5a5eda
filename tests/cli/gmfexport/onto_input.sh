# The output would replace the input: refused before anything is written.
gmfexport --format tif build/demo/sample.gmf build/demo/sample.gmf
echo $?
tallix build/demo/sample.gmf | head -2
