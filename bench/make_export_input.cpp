// Writes a benchmark map for gmfexport: COLS x ROWS tiles of SIZE x SIZE
// pixels, 24-bit BMPs with a colour ramp, a graticule and some grain (so
// they compress like scanned maps, not like noise or flat colour), four
// calibration points each; every TURN-th tile is turned by 5 degrees about
// its centre.
//   bench_make_export_input OUT.gmf COLS ROWS SIZE TURN
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "format_gmf.h"
#include "gmf_bytes.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("Syntax: bench_make_export_input OUT.gmf COLS ROWS SIZE TURN\n", stderr);
    return 2;
  }
  const uint32_t cols = std::strtoul(argv[2], nullptr, 10),
                 rows = std::strtoul(argv[3], nullptr, 10);
  const uint32_t size = std::strtoul(argv[4], nullptr, 10),
                 turn_every = std::strtoul(argv[5], nullptr, 10);
  const uint64_t count = uint64_t{cols} * rows;
  // COLS x ROWS is multiplied in 64 bits, so a large pair cannot wrap to a small count before the
  // kGmfMaxTiles test.
  if (count < 1 || count > kGmfMaxTiles || size < 16 || size > 4096 || turn_every < 1) {
    std::fputs("COLS x ROWS must be 1 to 100000, SIZE 16 to 4096, TURN at least 1\n", stderr);
    return 2;
  }
  const double res = 0.0001;  // degrees per pixel
  const double west = 8.0, north = 52.0;
  // BMP rows are padded to a multiple of 4 bytes: SIZE 17 gives 51 bytes of pixels and a stride of
  // 52.
  const uint32_t stride = (size * 3 + 3) & ~3u;
  // The 54-byte header plus SIZE rows; SIZE 16 gives 54 + 48 * 16 = 822 bytes, the same for every
  // tile.
  const uint32_t image_size = 54 + stride * size;
  const uint32_t name_len = 10;  // t00001.bmp

  std::string dir;
  word(dir, kGmfVersion);
  word(dir, static_cast<uint32_t>(count));
  // The first image starts after the header and every entry, each made of its fixed words, the
  // name at two bytes per character and four 24-byte points; images then follow back to back.
  uint64_t offset = kGmfHeaderSize + count * (kGmfEntryWords + 2 * name_len + 4 * 24);
  // Offsets are stored as 32-bit words, so the end of the last image must stay below 2^32.
  if (offset + count * image_size >= (1ull << 32)) {
    std::fputs("map too large for 32-bit offsets\n", stderr);
    return 2;
  }
  for (uint32_t i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%05u.bmp", i + 1);
    word(dir, name_len);
    // The ASCII name is written as UTF-16LE, each character followed by a zero byte.
    for (uint32_t k = 0; k < name_len; ++k) dir += name[k], dir += '\0';
    word(dir, static_cast<uint32_t>(offset));
    word(dir, size);
    word(dir, size);
    word(dir, 4);
    // Tile i sits at column i % COLS and row i / COLS; with COLS 3 and SIZE 256, tile 4 starts at
    // 8.0256 east, 51.9744 north.
    const double w0 = west + (i % cols) * size * res, n0 = north - (i / cols) * size * res;
    // With TURN 3, tiles 2, 5, 8 and so on are turned; TURN 1 turns every tile.
    const double a = (i % turn_every == turn_every - 1) ? 5 * M_PI / 180 : 0;
    const double c = std::cos(a) * res, s = std::sin(a) * res, h = size / 2.0;
    const uint32_t px[4][2] = {{8, 8}, {size - 8, 8}, {8, size - 8}, {size - 8, size - 8}};
    for (const auto& p : px) {
      const double u = p[0] - h, v = p[1] - h;
      // The pixel's offset from the centre, with v pointing down, is rotated by a; with a 0 this
      // reduces to w0 + x * res and n0 - y * res.
      point(dir, p[0], p[1], w0 + h * res + u * c + v * s, n0 - h * res + u * s - v * c);
    }
    offset += image_size;
  }
  FilePtr f = open_file(argv[1], "wb");
  if (!f) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  std::fwrite(dir.data(), 1, dir.size(), f.get());
  std::string image(image_size, '\0');
  uint64_t x = 88172645463325252ull;
  for (uint32_t i = 0; i < count; ++i) {
    std::string head = "BM";
    word(head, image_size), word(head, 0), word(head, 54), word(head, 40), word(head, size);
    // 0x00180001 packs two 16-bit fields: 1 plane and 24 bits per pixel.
    word(head, size), word(head, 0x00180001), word(head, 0), word(head, stride * size);
    word(head, 2835), word(head, 2835), word(head, 0), word(head, 0);
    image.replace(0, 54, head);
    const uint32_t col = i % cols, row = i / cols;
    for (uint32_t y = 0; y < size; ++y)
      for (uint32_t xx = 0; xx < size; ++xx) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const unsigned grain = x & 7;
        // Grid lines are 2 pixels wide every 100 pixels of the whole map, counted across tiles, so
        // they run on over tile edges.
        const bool line = (xx + col * size) % 100 < 2 || (y + row * size) % 100 < 2;
        char* p = &image[54 + y * stride + xx * 3];
        // Bytes go blue, green, red; the largest value, 100 + 99 + 7 for red, still fits a byte.
        p[0] = char(line ? 40 : 120 + (xx / 4) % 64 + grain);
        p[1] = char(line ? 40 : 140 + (y / 4) % 64 + grain);
        p[2] = char(line ? 40 : 100 + ((col * 13 + row * 7) % 100) + grain);
      }
    std::fwrite(image.data(), 1, image.size(), f.get());
  }
  if (!close_file_checked(f)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
