# The root document named like one of the run's tile documents: refused before anything is written.
mosaiq build/demo/sample.gmf 255 384 -1 "" "" build/demo/kml build/demo/kml/sample_r0_c0.kml
echo $?
grep -c NetworkLink build/demo/kml/sample_r0_c0.kml
