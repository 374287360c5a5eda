// Writes a benchmark GMF file: COUNT tiles of SIZE bytes each, laid out as a
// grid of calibrated tiles, every image a distinct block of bytes.
//   bench_make_input OUT.gmf COUNT SIZE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format_gmf.h"
#include "gmf_bytes.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("Syntax: bench_make_input OUT.gmf COUNT SIZE\n", stderr);
    return 2;
  }
  const uint32_t count = std::strtoul(argv[2], nullptr, 10);
  const uint32_t size = std::strtoul(argv[3], nullptr, 10);
  if (count < 1 || count > kGmfMaxTiles || size < 16) {
    std::fputs("COUNT must be 1 to 100000 and SIZE at least 16\n", stderr);
    return 2;
  }
  const uint32_t columns = 400;
  const uint32_t w = 64, h = 64;
  const double step = 0.01;

  std::string dir;
  word(dir, kGmfVersion);
  word(dir, count);
  const uint32_t name_len = 11;  // t000001.bmp
  // Every entry has the same length, the 11-character name included, so the first image's offset
  // is known before any entry is written.
  uint32_t offset = kGmfHeaderSize + count * (kGmfEntryWords + 2 * name_len + 4 * 24);
  for (uint32_t i = 0; i < count; ++i) {
    char name[16];
    // Six digits keep every name 11 characters long up to the 100000-tile limit.
    std::snprintf(name, sizeof name, "t%06u.bmp", i + 1);
    word(dir, name_len);
    for (uint32_t k = 0; k < name_len; ++k) dir += name[k], dir += '\0';
    word(dir, offset);
    word(dir, w);
    word(dir, h);
    word(dir, 4);
    // 400 tiles to a row, 0.01 degrees apart: tile 401 lies at 0.01 east, 59.99 north.
    const double west = (i % columns) * step, north = 60 - (i / columns) * step;
    // Degrees per pixel, so the points lie 8 pixels in from each corner of the 64 x 64 tile.
    const double d = step / w;
    point(dir, 8, 8, west + 8 * d, north - 8 * d);
    point(dir, w - 8, 8, west + (w - 8) * d, north - 8 * d);
    point(dir, 8, h - 8, west + 8 * d, north - (h - 8) * d);
    point(dir, w - 8, h - 8, west + (w - 8) * d, north - (h - 8) * d);
    // Each image takes SIZE bytes, whatever its width and height in the directory.
    offset += size;
  }
  FilePtr f = open_file(argv[1], "wb");
  if (!f) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  std::fwrite(dir.data(), 1, dir.size(), f.get());
  std::vector<char> image(size);
  uint64_t x = 88172645463325252ull;
  for (uint32_t i = 0; i < count; ++i) {
    image[0] = 'B', image[1] = 'M';
    // Bytes after "BM" are filled 8 at a time; a tail shorter than 8 is never written, so SIZE 16
    // fills bytes 2 to 9 and leaves 10 to 15 zero in every tile.
    for (size_t k = 2; k + 8 <= size; k += 8) {  // xorshift: bytes differ per tile
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (int j = 0; j < 8; ++j) image[k + j] = char(x >> (8 * j));
    }
    std::fwrite(image.data(), 1, size, f.get());
  }
  if (!close_file_checked(f)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %u tiles of %u bytes, directory %zu bytes\n", argv[1], count, size, dir.size());
  return 0;
}
