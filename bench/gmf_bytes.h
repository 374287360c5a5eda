// Little-endian GMF fields appended to a byte string, for the benchmark
// input generators (which write their maps without the library's writers,
// so that a writer's fault cannot hide in the input).
#pragma once

#include <cstdint>
#include <string>

inline void word(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xFF);
}

// One calibration point: pixel x and y, longitude and latitude.
inline void point(std::string& b, uint32_t x, uint32_t y, double lon, double lat) {
  word(b, x);
  word(b, y);
  b.append(reinterpret_cast<const char*>(&lon), 8);
  b.append(reinterpret_cast<const char*>(&lat), 8);
}
