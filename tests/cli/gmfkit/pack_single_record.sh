# A list of one record is packed like any other.
head -n 23 build/demo/sample.kal > one.kal
$G pack one.kal build/demo/tiles one.gmf
$G list one.gmf
