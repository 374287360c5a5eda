#include "fuzz_support.h"

#include "format_gmf.h"

// Replaces the library's gmf_fatal (which prints and exits) in every fuzz
// and replay program: these are linked as objects, ahead of the library.
void gmf_fatal(const char* message) { throw fuzz::GmfFatal{message}; }

namespace fuzz {

FilePtr memory_stream(const uint8_t* data, size_t size) {
  if (size == 0) return FilePtr(std::fopen("/dev/null", "rb"));
  return FilePtr(fmemopen(const_cast<uint8_t*>(data), size, "rb"));
}

}  // namespace fuzz
