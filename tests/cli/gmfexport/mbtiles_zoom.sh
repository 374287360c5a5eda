# Web tiles with a name, a credit line and a chosen zoom range.
gmfexport --zoom 7-9 --name "Sample map" --attribution "Made with make_sample_map" build/demo/sample.gmf sample.mbtiles
gdalinfo sample.mbtiles | grep -E '^  (name|attribution|minzoom|maxzoom)='
