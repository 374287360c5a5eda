gmfexport --help
