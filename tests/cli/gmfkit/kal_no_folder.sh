$G kal build/demo/sample.gmf nodir
