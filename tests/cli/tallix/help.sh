tallix --help
