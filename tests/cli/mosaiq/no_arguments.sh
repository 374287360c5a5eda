# No argument: the usage text, status 2.
build/tools/mosaiq/mosaiq
