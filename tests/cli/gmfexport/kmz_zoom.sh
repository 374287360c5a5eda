# A KMZ numbers its levels as web tiles: down to zoom 8, it is half as fine
# as the map's own zoom 9: the one tile that shows it whole.
gmfexport build/demo/sample.gmf sample.kmz
gdalinfo sample.kmz | grep -m2 -E '^Size is|^  Overviews:'
gmfexport --zoom -8 build/demo/sample.gmf coarse.kmz
gdalinfo coarse.kmz | grep -m2 -E '^Size is|^  Overviews:'
