# The demo map as a GeoTIFF, back into a GMF map, read by the other programs.
gmfexport build/demo/sample.gmf sample.tif
gmfimport sample.tif back.gmf
tallix back.gmf
gmfkit list back.gmf
