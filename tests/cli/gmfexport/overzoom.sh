# A zoom finer than the map's own is refused unless asked for.
gmfexport --zoom 8-11 build/demo/sample.gmf sample.mbtiles
