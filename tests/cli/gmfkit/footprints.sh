$G footprints build/demo/sample.gmf build/demo/kml/sample.geojson
cat build/demo/kml/sample.geojson
