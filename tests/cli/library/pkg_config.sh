# docs/library.md's program, built through pkg-config against the copy
# installed into build/prefix, and run from the repository root.
mkdir -p build/library/kal
g++ examples/library/maps.cpp $(PKG_CONFIG_PATH=build/prefix/lib/pkgconfig pkg-config --cflags --libs gmf) -o build/library/maps
build/library/maps
ls build/library build/library/kal
build/tools/tallix/tallix build/library/top_row.gmf | grep -E '^(tiles|yrange)='
build/tools/tallix/tallix build/library/merged.gmf | grep '^tiles='
