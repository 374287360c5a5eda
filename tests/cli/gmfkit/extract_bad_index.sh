# An index that is no number or range: the command usage, status 2.
$G extract build/demo/sample.gmf build/demo/kml 1-x
