// mosaiq: unpacks a GMF file into a folder of tile images and writes a KML
// super-overlay for it. The run itself is in run.cpp.
#include "output.h"
#include "run.h"

int main(int argc, char** argv) {
  const int status = mosaiq_run(argc, argv);
  // A report line that did not reach standard output fails the run too.
  return stdout_status() != 0 && status == 0 ? 1 : status;
}
