# The demo map as a Cloud Optimized GeoTIFF, as GDAL reads it back.
gmfexport build/demo/sample.gmf sample.tif
gdalinfo sample.tif | grep -E 'Size is|Upper Left|Lower Right|LAYOUT'
