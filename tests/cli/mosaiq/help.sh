mosaiq --help
