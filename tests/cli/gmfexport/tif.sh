# The demo map as a Cloud Optimized GeoTIFF, as GDAL reads it back.
build/tools/gmfexport/gmfexport build/demo/sample.gmf build/demo/sample.tif
gdalinfo build/demo/sample.tif | grep -E 'Size is|Upper Left|Lower Right|LAYOUT'
