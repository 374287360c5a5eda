$G list build/demo/sample.kal
