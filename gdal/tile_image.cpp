/*
 * Classifies a tile's image from its leading bytes. PNG and JPEG are recognised by their
 * signatures. A BMP is taken as kBmpRaw only when it is an uncompressed 8-, 24- or 32-bit image
 * with a 40-byte-or-longer info header, and its rows and palette lie inside the given bytes. Any
 * other BMP falls back to kBmpDriver. bmp_with_short_header rewrites a BMP with a longer info
 * header into one with a 40-byte header, then patches the pixel offset and file size to match.
 */
#include "tile_image.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t u16(const std::string& b, size_t at) {
  return uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8;
}
// Little-endian 32-bit value built from two 16-bit halves; the caller must guarantee four bytes at
// `at`.
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }
int32_t i32(const std::string& b, size_t at) { return static_cast<int32_t>(u32(b, at)); }
// Stores `v` little-endian over four bytes that already exist in `b`.
void set32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

constexpr uint32_t kFileHeader = 14;
constexpr uint32_t kInfoHeader = 40;

}  // namespace

TileImage sniff_tile_image(const std::string& head, uint64_t size) {
  TileImage t;
  if (head.size() >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    t.kind = ImageKind::kPng;
    return t;
  }
  if (head.size() >= 3 && std::memcmp(head.data(), "\xFF\xD8\xFF", 3) == 0) {
    t.kind = ImageKind::kJpeg;
    return t;
  }
  // At least 30 bytes are needed so the info-header size at offset 14 can be read.
  if (head.size() < kFileHeader + 16 || head[0] != 'B' || head[1] != 'M') {
    t.why = "not a BMP, PNG or JPEG image";
    return t;
  }
  t.kind = ImageKind::kBmpDriver;
  t.header_size = u32(head, 14);
  if (t.header_size < kInfoHeader || head.size() < kFileHeader + kInfoHeader) return t;
  t.width = i32(head, 18);
  const int32_t h = i32(head, 22);
  t.top_down = h < 0;
  // Widened to int64 before negating, so a height of INT32_MIN does not overflow.
  t.height = h < 0 ? -int64_t{h} : h;
  t.bits = u16(head, 28);
  t.compression = u32(head, 30);
  const uint64_t data = u32(head, 10);
  if (t.compression != 0 || (t.bits != 8 && t.bits != 24 && t.bits != 32) || t.width <= 0 ||
      t.height <= 0)
    return t;
  // Rows are padded to whole 32-bit words: width 3 at 24 bits gives (72+31)/32*4 = 12 bytes.
  t.stride = ((t.width * t.bits + 31) / 32) * 4;
  // Pixel rows must lie wholly inside the image's bytes.
  if (data >= size || uint64_t(t.stride) * uint64_t(t.height) > size - data) return t;
  if (t.bits == 8) {
    // The entries the header names, as far as they lie before the pixels;
    // pixel values beyond them are black, as BMP readers show them.
    const size_t at = kFileHeader + t.header_size;
    uint32_t colours = u32(head, 46);
    // A count of 0, or more than 256, stands for the full 256 entries.
    if (colours == 0 || colours > 256) colours = 256;
    if (data < at) return t;
    // Entries are 4 bytes each: a 40-byte header puts them at 54, and pixels at 1078 leave room
    // for (1078-54)/4 = 256.
    colours = static_cast<uint32_t>(std::min<uint64_t>(colours, (data - at) / 4));
    if (head.size() < at + 4 * colours) return t;
    for (uint32_t i = 0; i < colours; ++i)
      t.palette.push_back({uint8_t(head[at + 4 * i + 2]), uint8_t(head[at + 4 * i + 1]),
                           uint8_t(head[at + 4 * i])});
    t.palette.resize(256, {0, 0, 0});
  }
  t.pixel_offset = static_cast<int64_t>(data);
  t.kind = ImageKind::kBmpRaw;
  return t;
}

std::string bmp_with_short_header(const std::string& bytes) {
  if (bytes.size() < kFileHeader + kInfoHeader || bytes[0] != 'B' || bytes[1] != 'M') return "";
  const uint32_t header = u32(bytes, 14);
  const uint32_t data = u32(bytes, 10);
  // The header must be longer than 40 bytes and the pixel offset must lie between the headers' end
  // and the file's end.
  if (header <= kInfoHeader || data < kFileHeader + header || data > bytes.size()) return "";
  const uint32_t compression = u32(bytes, 30);
  // Bitfield masks live inside the long header; the short one keeps them behind it.
  const uint32_t masks = (compression == 3 || compression == 6) ? 12 : 0;
  std::string out = bytes.substr(0, kFileHeader + kInfoHeader);
  set32(out, 14, kInfoHeader);
  if (masks) out += bytes.substr(kFileHeader + kInfoHeader, masks);
  // The palette (if any) lies between the long header and the pixels.
  out += bytes.substr(kFileHeader + header, data - (kFileHeader + header));
  const uint32_t new_data = static_cast<uint32_t>(out.size());
  out += bytes.substr(data);
  // The pixel offset and then the total file size are patched to match the shortened layout.
  set32(out, 10, new_data);
  set32(out, 2, static_cast<uint32_t>(out.size()));
  return out;
}
