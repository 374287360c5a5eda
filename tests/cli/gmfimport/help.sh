# The usage text on standard output.
gmfimport --help
