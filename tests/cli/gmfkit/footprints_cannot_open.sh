# The GeoJSON file cannot be created.
$G footprints build/demo/sample.gmf nodir/tiles.geojson
