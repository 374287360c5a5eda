# A name whose extension names no format.
gmfexport build/demo/sample.gmf sample.foo
