# Both prefixes go in front of the names as given, XML-escaped.
mosaiq build/demo/sample.gmf 255 384 -1 "kml&/" "../img/" build/demo/kml root.kml
grep -m1 href root.kml
grep href build/demo/kml/sample_r0_c0.kml
