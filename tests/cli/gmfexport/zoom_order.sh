# A zoom range given the wrong way round names the option and its value.
gmfexport --zoom 14-9 build/demo/sample.gmf sample.mbtiles
