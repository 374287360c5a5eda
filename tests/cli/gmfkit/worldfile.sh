$G worldfile build/demo/sample.gmf build/demo/kml
echo $?
cat build/demo/kml/sample_r1_c2.bpw
cat build/demo/kml/sample_inset_rot10.bpw
