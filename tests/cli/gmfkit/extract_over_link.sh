# A folder output whose name is a symbolic link out of the folder: replaced by a new file, never written through.
mkdir out
echo keep > victim.txt
ln -s ../victim.txt out/sample_r0_c0.bmp
$G extract build/demo/sample.gmf out 0
echo $?
wc -c < victim.txt
test -L out/sample_r0_c0.bmp && echo "out/sample_r0_c0.bmp is a link"
