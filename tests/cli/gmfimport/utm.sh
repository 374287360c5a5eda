# A map in UTM zone 32: its tiles keep the projection's pixels, or are
# north-up with --warp.
gmfexport build/demo/sample.gmf sample.tif
gdalwarp -q -t_srs EPSG:32632 sample.tif utm.tif
gmfimport utm.tif utm.gmf
gmfkit list utm.gmf | head -3
gmfimport --warp utm.tif north-up.gmf
gmfkit list north-up.gmf | head -3
