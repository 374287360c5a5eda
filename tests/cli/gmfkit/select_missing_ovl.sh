$G select build/demo/sample.gmf nothere.ovl out.gmf
