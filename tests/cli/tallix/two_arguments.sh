# Two arguments: the usage text, status 2.
tallix build/demo/sample.gmf build/demo/sample.gmf
