$G worldfile build/demo/sample.gmf nodir
