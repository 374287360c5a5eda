// The default end of a fatal GMF field read, alone in its own source file:
// a program that links its own gmf_fatal (the fuzz targets do) replaces it
// without touching the reader.
#include <cstdio>
#include <cstdlib>

#include "format_gmf.h"

void gmf_fatal(const char* message) {
  std::fputs(message, stderr);
  std::exit(1);
}
