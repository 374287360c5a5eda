# An area that meets no tile: no file is written.
printf '[Symbol 1]\nTyp=4\nXKoord0=0\nYKoord0=0\nXKoord1=1\nYKoord1=0\nXKoord2=1\nYKoord2=1\n' > far.ovl
$G select build/demo/sample.gmf far.ovl out.gmf
echo $?
ls
