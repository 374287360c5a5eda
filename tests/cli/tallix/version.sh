tallix --version
