$G --version
