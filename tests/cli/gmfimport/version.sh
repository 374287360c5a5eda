gmfimport --version
