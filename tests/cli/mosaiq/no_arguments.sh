# No argument: the usage text, status 2.
mosaiq
