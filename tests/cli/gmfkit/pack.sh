$G pack build/demo/sample.kal build/demo/tiles build/demo/sample.gmf
