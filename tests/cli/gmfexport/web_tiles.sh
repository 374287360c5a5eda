# A folder of web tiles with its viewer page: OUT ending in "/".
gmfexport --zoom 8-9 --name "Sample map" build/demo/sample.gmf sample/
ls sample
ls sample/8/*
grep -o '<title>.*</title>' sample/index.html
