# The demo map as a virtual mosaic that reads the tiles in place.
build/tools/gmfexport/gmfexport build/demo/sample.gmf build/demo/sample.vrt
gdalinfo build/demo/sample.vrt | grep -E "Size is|Band 4"
