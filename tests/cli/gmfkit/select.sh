cat build/demo/middle.ovl
$G select build/demo/sample.gmf build/demo/middle.ovl build/demo/middle.gmf
$G list build/demo/middle.gmf | cut -f1,2
$G select build/demo/sample.gmf build/demo/sample.kal build/demo/x.gmf
echo $?
