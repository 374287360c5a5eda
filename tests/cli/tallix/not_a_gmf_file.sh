# A KAL list is no GMF file.
build/tools/tallix/tallix build/demo/sample.kal
