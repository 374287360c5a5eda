# A wrong argument count: the command usage on standard error, status 2.
$G list build/demo/sample.gmf build/demo/sample.gmf
