# A box that misses the map is refused; nothing is written.
gmfexport --bounds 20,50,21,51 build/demo/sample.gmf part.tif
