# The GDAL driver GMF from the build tree: GDAL's own programs open the
# demo map as it is, each tile also as a subdataset.
export GDAL_DRIVER_PATH=build/gdal/driver
gdalinfo build/demo/sample.gmf | grep -E "Driver|Size is|Origin|Pixel Size|GMF_TILE|SUBDATASET_1_|Band 4"
gdal_translate -q build/demo/sample.gmf sample.tif
gdalinfo 'GMF:"build/demo/sample.gmf":0' | grep -E "Size is|Origin|GMF_TILE_NAME"
gdal2tiles.py -q -z 8-10 -w none build/demo/sample.gmf tiles
ls tiles
gdaladdo -q build/demo/sample.gmf 2 4 8
ls build/demo
