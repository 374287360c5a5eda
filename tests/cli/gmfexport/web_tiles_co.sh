# gmfexport writes web tiles itself: GDAL's writer options do not apply.
gmfexport --co ZLEVEL=9 build/demo/sample.gmf sample/
