# The format's limits, checked before anything is written.
gmfexport build/demo/sample.gmf sample.tif
gdal_translate -q -of VRT -b 1 -b 2 -b 3 -outsize 6000% 6000% sample.tif big.vrt
gmfimport --tile-size 16 big.vrt big.gmf
echo $?
gmfimport --tile-size 4096 big.vrt big.gmf
echo $?
gmfimport --tile-size 4096 --tile-format jpg --name "$(printf 'x%.0s' $(seq 1100))" big.vrt big.gmf
echo $?
ls
