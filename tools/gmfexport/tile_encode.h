// tile_encode: the tiles of gmfexport's pyramids (KMZ, MBTiles, web-tile
// folders) encoded as PNG, JPEG or WebP through GDAL's drivers, on every
// core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gdal.h>

#include "export.h"

// One tile's pixels: `width` x `height` RGBA, 4 bytes a pixel, rows from
// the top.
struct TilePixels {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// How tiles are encoded.
struct TileEncoding {
  // kAuto: JPEG where every pixel is opaque, PNG where any is not. kJpeg:
  // the tile laid on white (JPEG keeps no transparency).
  TileFormat format = TileFormat::kAuto;
  int quality = 75;   // JPEG and WebP, 1 to 100
  int png_level = 6;  // PNG's deflate level, 1 to 9
};

// One encoded tile. `extension` is "png", "jpg" or "webp"; "" for a tile
// with no visible pixel, which is not encoded (`bytes` empty).
struct EncodedTile {
  std::string bytes;
  std::string extension;
};

// Takes one encoded tile of the Web Mercator pyramid (web_tiles) that has a
// visible pixel: zoom, column, row counted from the north (XYZ scheme).
// Called on one thread, in any order of tiles.
// @return false to stop the run.
using WebTileSink = std::function<bool(int z, int x, int y, const EncodedTile& tile)>;

// Encodes `tile` as `how` says. Safe to call on several threads at once.
// @return false when GDAL fails (its message is out); `out` is then empty.
bool encode_tile(const TilePixels& tile, const TileEncoding& how, EncodedTile& out);

// Runs `make(i, tile)` for every i in [0, count) on `threads` threads (at
// most a few tiles ahead of the consumer, so memory stays bounded), and
// `take(i, tile)` on the calling thread in order of i. `make` fills `tile`
// (read and encode); both return false to stop the run.
// @return false when a call returned false; the other threads have ended.
bool for_each_tile(size_t count, int threads, const std::function<bool(size_t, EncodedTile&)>& make,
                   const std::function<bool(size_t, EncodedTile&)>& take);

// Lays `pixels` RGBA pixels on white: each colour mixed with white by its
// alpha (JPEG keeps no transparency). The alpha is left as it is.
void lay_on_white(uint8_t* rgba, size_t pixels);

// Read-only handles on the GDAL dataset `path`, one for each thread at work
// at once: a thread takes one (opened when none is idle), reads through it
// and gives it back. Closed with the pool.
struct ReadHandles {
  std::string path;
  std::mutex lock;
  std::vector<GDALDatasetH> idle;
  ReadHandles() = default;
  ReadHandles(const ReadHandles&) = delete;
  ReadHandles& operator=(const ReadHandles&) = delete;
  ~ReadHandles();
  // @return null when the dataset cannot be opened (GDAL's message is out).
  GDALDatasetH take();
  void give(GDALDatasetH handle);
};

// GDAL's block cache held to at most `bytes` while it lives: the pyramid
// writers read their scratch files once, block by block, where a small
// cache costs no time and keeps the memory of their threads down.
struct CacheLimit {
  int64_t before;
  explicit CacheLimit(int64_t bytes);
  ~CacheLimit();
  CacheLimit(const CacheLimit&) = delete;
  CacheLimit& operator=(const CacheLimit&) = delete;
};
