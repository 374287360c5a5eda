// mosaiq: unpacks a GMF file into a folder of tile images and writes a KML
// super-overlay for it. The run itself is in run.cpp.
#include <cstdio>
#include <new>

#include "run.h"

// Running out of memory anywhere ends the run with a message, not an abort;
// unwinding removes the root document's temporary file on the way out.
int main(int argc, char** argv) try {
  return mosaiq_run(argc, argv);
} catch (const std::bad_alloc&) {
  std::fputs("out of memory\n", stderr);
  return 1;
}
