cat build/demo/kml/sample_inset_rot10.kml
