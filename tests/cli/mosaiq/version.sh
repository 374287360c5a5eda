mosaiq --version
