# What make demo runs: the sample map, packed, reported, converted and outlined.
build/examples/make_sample_map build/demo
build/tools/gmfkit/gmfkit pack build/demo/sample.kal build/demo/tiles build/demo/sample.gmf
build/tools/tallix/tallix build/demo/sample.gmf > build/demo/stat.txt
cat build/demo/stat.txt
mkdir -p build/demo/kml
build/tools/mosaiq/mosaiq build/demo/sample.gmf 255 384 -1 "" "" build/demo/kml build/demo/kml/sample.kml
build/tools/gmfkit/gmfkit footprints build/demo/sample.gmf build/demo/kml/sample.geojson
