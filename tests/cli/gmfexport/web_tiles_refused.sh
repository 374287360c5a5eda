# A folder that holds a file gmfexport did not write is never replaced.
mkdir Desktop
touch Desktop/notes.txt
gmfexport build/demo/sample.gmf Desktop/
ls Desktop
