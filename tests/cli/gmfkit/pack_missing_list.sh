$G pack nothere.kal build/demo/tiles out.gmf
