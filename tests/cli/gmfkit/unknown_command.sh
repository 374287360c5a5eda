$G frobnicate build/demo/sample.gmf
