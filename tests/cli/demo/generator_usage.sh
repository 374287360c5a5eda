# The generator wants exactly one folder.
build/examples/make_sample_map
