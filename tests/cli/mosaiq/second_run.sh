build/tools/mosaiq/mosaiq build/demo/sample.gmf 160 256 1024 "tiles-kml/" "" build/demo/tiles-kml build/demo/overview.kml
echo $?
mkdir -p build/demo/tiles-kml
build/tools/mosaiq/mosaiq build/demo/sample.gmf 160 256 1024 "tiles-kml/" "" build/demo/tiles-kml build/demo/overview.kml
grep href build/demo/overview.kml | head -1
grep color build/demo/tiles-kml/sample_r0_c0.kml
