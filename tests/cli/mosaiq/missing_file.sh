# No GMF file: no root document is left behind.
mosaiq build/demo/nothere.gmf 255 384 -1 "" "" build/demo/kml out.kml
echo $?
ls
