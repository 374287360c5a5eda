# One argument short: the usage text, status 2, nothing created.
mosaiq build/demo/sample.gmf 255 384 -1 "" "" out.kml
echo $?
ls
