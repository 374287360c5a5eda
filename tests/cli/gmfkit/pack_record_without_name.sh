# A record cut before its Bitmap line has no name: refused before anything is written.
head -n 20 build/demo/sample.kal > noname.kal
$G pack noname.kal build/demo/tiles out.gmf
echo $?
ls
