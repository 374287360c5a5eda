# The root document cannot be created: refused before anything is extracted.
mkdir out
mosaiq build/demo/sample.gmf 255 384 -1 "" "" out nodir/root.kml
echo $?
ls out
