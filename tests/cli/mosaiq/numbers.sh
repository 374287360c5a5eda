# Opacity and level-of-detail numbers as typed: text gives 255, 12.7 reads as 12, 0 gives -1.
mosaiq build/demo/sample.gmf abc 12.7 0 "" "" build/demo/kml root.kml
grep -e color -e Lod build/demo/kml/sample_r0_c0.kml
