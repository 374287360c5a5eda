gmfexport --version
