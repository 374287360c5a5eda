# A GMF file that ends before its last image: the last data offset lies outside.
head -c 2000 build/demo/sample.gmf > build/demo/cut.gmf
build/tools/tallix/tallix build/demo/cut.gmf
