# A creation option the writer does not know: GDAL's own message.
gmfexport --co COMPRES=ZSTD build/demo/sample.gmf sample.tif
