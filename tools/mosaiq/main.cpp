// mosaiq: unpacks a GMF file into a folder of tile images and writes a KML
// super-overlay for it. The run itself is in run.cpp.
#include <cstdio>
#include <new>

#include "output.h"
#include "run.h"

// Running out of memory anywhere ends the run with a message, not an abort;
// unwinding removes the root document's temporary file on the way out. A
// report line that did not reach standard output fails the run too.
int main(int argc, char** argv) try {
  const int status = mosaiq_run(argc, argv);
  return stdout_status() != 0 && status == 0 ? 1 : status;
} catch (const std::bad_alloc&) {
  std::fputs("out of memory\n", stderr);
  return 1;
}
