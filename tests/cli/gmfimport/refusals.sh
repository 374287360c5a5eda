# Bad input: a message, status 1, nothing written.
gmfimport build/demo/tiles/sample_r0_c0.bmp out.gmf
echo $?
gdal_translate -q -a_ullr 500000 5600000 520000 5590000 build/demo/tiles/sample_r0_c0.bmp nocrs.tif
gmfimport nocrs.tif out.gmf
echo $?
gmfexport build/demo/sample.gmf sample.tif
gmfimport sample.tif sample.tif
echo $?
ls
