$G merge build/demo/sample.gmf build/demo/nothere.gmf out.gmf
echo $?
ls
