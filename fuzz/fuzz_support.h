// Shared pieces of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "geotools.h"

namespace fuzz {

// The GMF reader ends the process, by design, when the file ends inside its
// header, a directory word or a name (gmf_fatal). The fuzz and replay
// programs link their own gmf_fatal, which throws this instead; a target
// catches it where a program would have ended. Destructors run on the way,
// so nothing the run opened or began stays behind.
struct GmfFatal {
  const char* message;
};

// The bytes as a read-only stdio stream (an empty input gives an empty
// stream, which fmemopen alone does not make).
FilePtr memory_stream(const uint8_t* data, size_t size);

}  // namespace fuzz
