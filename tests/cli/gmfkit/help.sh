$G --help
