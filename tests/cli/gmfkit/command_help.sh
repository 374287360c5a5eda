$G subset --help
