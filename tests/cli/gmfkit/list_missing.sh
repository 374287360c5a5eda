$G list build/demo/nothere.gmf
