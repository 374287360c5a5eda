# A named output that is a symbolic link: the file it points to is replaced, the link kept.
$G subset build/demo/sample.gmf real.gmf 0
ln -s real.gmf link.gmf
$G subset build/demo/sample.gmf link.gmf 1 2
echo $?
test -L link.gmf && echo "link.gmf is a link"
$G list real.gmf | cut -f1,2
