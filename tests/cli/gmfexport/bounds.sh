# Only the part of the map inside a box, in every format.
gmfexport --bounds 10.5,50.25,11,50.75 build/demo/sample.gmf part.tif
gdalinfo part.tif | grep -E 'Size is|Upper Left|Lower Right'
