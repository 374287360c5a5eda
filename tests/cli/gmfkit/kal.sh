mkdir -p build/demo/kal
$G kal build/demo/sample.gmf build/demo/kal
ls -1 build/demo/kal
cat build/demo/kal/sample_inset_rot10.kal
