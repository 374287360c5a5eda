# The report of the demo map.
build/tools/tallix/tallix build/demo/sample.gmf
