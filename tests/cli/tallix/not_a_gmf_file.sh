# A KAL list is no GMF file.
tallix build/demo/sample.kal
