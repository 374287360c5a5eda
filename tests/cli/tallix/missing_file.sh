tallix build/demo/nothere.gmf
