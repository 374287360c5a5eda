# The GeoTIFF's compression, and any option of GDAL's writer.
gmfexport --compress zstd --co BLOCKSIZE=256 build/demo/sample.gmf sample.tif
gdalinfo sample.tif | grep -E 'COMPRESSION|Band 1 Block'
