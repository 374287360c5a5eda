# A picture comes with a world file, a .prj and an .aux.xml, so a GIS places it.
gmfexport --size 300 build/demo/sample.gmf sample.png
ls sample.*
cat sample.pgw
