// tile_image: what kind of image a tile's bytes hold, read from its first
// bytes only. No GDAL here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Bytes of an image that sniff_tile_image needs at most: the BMP file and
// info headers (up to 124 bytes) and 256 palette entries.
inline constexpr size_t kSniffBytes = 14 + 124 + 4 * 256;

enum class ImageKind {
  kBmpRaw,     // uncompressed 8-bit (palette), 24-bit or 32-bit BMP: raw bands in place
  kBmpDriver,  // any other BMP: read through GDAL's BMP driver
  kPng,
  kJpeg,
  kUnknown,
};

struct TileImage {
  ImageKind kind = ImageKind::kUnknown;
  uint32_t header_size = 0;  // BMP: size of the info header (40, 108, 124, ...)
  uint32_t bits = 0;         // BMP: bits per pixel
  uint32_t compression = 0;  // BMP
  int64_t width = 0, height = 0;
  int64_t pixel_offset = 0;  // BMP raw: first stored row, from the image's first byte
  int64_t stride = 0;        // BMP raw: bytes per stored row
  bool top_down = false;     // BMP raw: rows stored from the top
  // BMP raw, 8-bit: all 256 RGB entries, those the file lacks black
  std::vector<std::array<uint8_t, 3>> palette;
  std::string why;  // kUnknown: why not
};

// Reads the kind from `head` (the first bytes of the image: the headers and,
// for an 8-bit BMP, its palette; kSniffBytes hold them all) and the image's
// whole length `size`. A raw BMP is taken only when its
// pixel rows lie wholly inside `size`.
TileImage sniff_tile_image(const std::string& head, uint64_t size);

// A BMP whose info header is longer than 40 bytes (V4/V5, 108 or 124
// bytes), rewritten with a 40-byte header: the same pixels, palette and (for
// bitfields) colour masks, for readers that take only the short header.
// @return the new file's bytes; "" when `bytes` is no such BMP.
std::string bmp_with_short_header(const std::string& bytes);
