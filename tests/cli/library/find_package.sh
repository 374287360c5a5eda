# docs/library.md's program, built by CMake with find_package(gmf) against
# the copy installed into build/prefix.
mkdir -p build/library/kal
cmake -S examples/library -B build/library/cmake -DCMAKE_PREFIX_PATH="$PWD/build/prefix" > /dev/null
cmake --build build/library/cmake > /dev/null
build/library/cmake/maps | tail -n 2
