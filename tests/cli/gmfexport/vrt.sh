# The demo map as a virtual mosaic that reads the tiles in place.
gmfexport build/demo/sample.gmf sample.vrt
gdalinfo sample.vrt | grep -E "Size is|Band 4"
