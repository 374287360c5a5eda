# A GMF file that ends inside its directory.
head -c 600 build/demo/sample.gmf > build/demo/cut.gmf
build/tools/tallix/tallix build/demo/cut.gmf
