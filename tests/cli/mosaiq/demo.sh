build/tools/mosaiq/mosaiq build/demo/sample.gmf 255 384 -1 "" "" build/demo/kml build/demo/kml/sample.kml
echo $?
ls -1 build/demo/kml
