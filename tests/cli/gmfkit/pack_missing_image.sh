# A missing image stops the run; no GMF file is left behind.
rm build/demo/tiles/sample_r1_c1.bmp
$G pack build/demo/sample.kal build/demo/tiles out.gmf
echo $?
ls
