mosaiq build/demo/sample.kal 255 384 -1 "" "" build/demo/kml out.kml
