# A GMF file that ends inside its directory.
head -c 600 build/demo/sample.gmf > cut.gmf
build/tools/tallix/tallix cut.gmf
