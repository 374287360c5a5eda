# No arguments: the usage text on standard error, status 2.
gmfimport
