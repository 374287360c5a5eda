$G list build/demo/sample.gmf
$G list build/demo/sample.gmf | tail -n 1 | cat -A
