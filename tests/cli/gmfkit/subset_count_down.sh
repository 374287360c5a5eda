# A range counts down when its first index is the larger.
$G subset build/demo/sample.gmf down.gmf 5-3 3
$G list down.gmf | cut -f1,2
