cat build/demo/kml/sample.kml
