# A list without a record.
: > empty.kal
$G pack empty.kal build/demo/tiles out.gmf
