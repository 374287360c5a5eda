/*
 * Encodes RGBA tiles through GDAL into in-memory image files, and runs that work on a pool of
 * threads while the calling thread takes the results in order. encode_tile copies the pixels into
 * a MEM dataset, has the JPEG, WebP or PNG driver copy it to a uniquely named /vsimem/ file, and
 * takes the bytes out. for_each_tile keeps a bounded window of pending results between its workers
 * and the consumer. ReadHandles shares read-only dataset handles across threads, and CacheLimit
 * lowers GDAL's cache for the life of a scope.
 */
#include "tile_encode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>

namespace {

// A /vsimem/ name of this thread's own.
std::string memory_name(const char* extension) {
  // The counter is atomic, so calls made on several threads at once each get a distinct number and
  // so a distinct file, e.g. gmfexport-tile-0.png and then gmfexport-tile-1.jpg.
  static std::atomic<unsigned long> counter{0};
  return "/vsimem/gmfexport-tile-" + std::to_string(counter++) + "." + extension;
}

}  // namespace

// One pass over the alpha bytes decides the case. If every alpha is 0, the tile is not encoded:
// out stays empty and true is returned. If every alpha is 255, the tile is opaque and kAuto picks
// JPEG.
bool encode_tile(const TilePixels& tile, const TileEncoding& how, EncodedTile& out) {
  out = {};
  const size_t pixels = size_t(tile.width) * tile.height;
  bool visible = false, opaque = true;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t a = tile.rgba[4 * i + 3];
    visible = visible || a != 0;
    opaque = opaque && a == 255;
  }
  if (!visible) return true;
  const bool jpeg = how.format == TileFormat::kJpeg || (how.format == TileFormat::kAuto && opaque);
  const bool webp = how.format == TileFormat::kWebp;
  const char* extension = jpeg ? "jpg" : webp ? "webp" : "png";
  // JPEG keeps no transparency: what is transparent is laid on white.
  std::vector<uint8_t> white;
  const uint8_t* pixels_in = tile.rgba.data();
  if (jpeg && !opaque) {
    white = tile.rgba;
    lay_on_white(white.data(), pixels);
    pixels_in = white.data();
  }
  // PNG and WebP keep the alpha band only where a pixel needs it.
  const int bands = jpeg || opaque ? 3 : 4;
  // The MEM dataset gets 3 bands (RGB) or 4. The write reads the interleaved RGBA buffer at 4
  // bytes a pixel and 1 byte between bands, so with 3 bands the alpha byte is skipped.
  GDALDatasetH mem =
      GDALCreate(GDALGetDriverByName("MEM"), "", tile.width, tile.height, bands, GDT_Byte, nullptr);
  if (!mem) return false;
  int band_map[4] = {1, 2, 3, 4};
  bool ok = GDALDatasetRasterIO(mem, GF_Write, 0, 0, tile.width, tile.height,
                                const_cast<uint8_t*>(pixels_in), tile.width, tile.height, GDT_Byte,
                                bands, band_map, 4, 4 * tile.width, 1) == CE_None;
  if (bands == 4) GDALSetRasterColorInterpretation(GDALGetRasterBand(mem, 4), GCI_AlphaBand);
  char** co = nullptr;
  if (jpeg || webp) co = CSLSetNameValue(co, "QUALITY", std::to_string(how.quality).c_str());
  if (!jpeg && !webp) co = CSLSetNameValue(co, "ZLEVEL", std::to_string(how.png_level).c_str());
  const std::string name = memory_name(extension);
  if (ok) {
    GDALDatasetH file = GDALCreateCopy(GDALGetDriverByName(jpeg   ? "JPEG"
                                                           : webp ? "WEBP"
                                                                  : "PNG"),
                                       name.c_str(), mem, FALSE, co, nullptr, nullptr);
    ok = file != nullptr;
    if (file) GDALClose(file);
  }
  CSLDestroy(co);
  GDALClose(mem);
  vsi_l_offset length = 0;
  // FALSE leaves the buffer owned by the memory file, so the bytes are copied out before the file,
  // and any .aux.xml sidecar the driver wrote, are unlinked.
  GByte* data = ok ? VSIGetMemFileBuffer(name.c_str(), &length, FALSE) : nullptr;
  if (data) {
    out.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    out.extension = extension;
  }
  VSIUnlink(name.c_str());
  VSIUnlink((name + ".aux.xml").c_str());
  return data != nullptr;
}

bool for_each_tile(size_t count, int threads, const std::function<bool(size_t, EncodedTile&)>& make,
                   const std::function<bool(size_t, EncodedTile&)>& take) {
  threads = std::max(1, threads);
  if (threads == 1) {
    for (size_t i = 0; i < count; ++i) {
      EncodedTile tile;
      if (!make(i, tile) || !take(i, tile)) return false;
    }
    return true;
  }
  // Workers take the next index and leave their result in its slot; the
  // calling thread hands the slots on in order. A worker waits while it is
  // more than `ahead` tiles in front of the consumer.
  const size_t ahead = size_t(threads) * 4;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::optional<EncodedTile>> window;  // results from index `first` on
  size_t first = 0, next = 0;
  bool failed = false;
  auto work = [&] {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      // With 4 threads, ahead is 16. While the consumer waits on tile 0, the workers claim indices
      // 0 to 15 and then sleep here until tile 0 is taken and first moves to 1.
      changed.wait(held, [&] { return failed || next >= count || next < first + ahead; });
      if (failed || next >= count) return;
      const size_t i = next++;
      // Slots up to the claimed index are made as empty optionals, so a later index can finish
      // before an earlier one; the consumer takes the front slot only once it is filled.
      if (window.size() <= i - first) window.resize(i - first + 1);
      held.unlock();
      EncodedTile tile;
      const bool ok = make(i, tile);
      held.lock();
      if (!ok)
        failed = true;
      else
        window[i - first] = std::move(tile);
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  bool ok = true;
  {
    std::unique_lock<std::mutex> held(lock);
    while (first < count) {
      // A failed make leaves its slot empty, so in that case only failed wakes the consumer.
      changed.wait(held, [&] { return failed || (!window.empty() && window.front()); });
      if (failed) break;
      EncodedTile tile = std::move(*window.front());
      window.pop_front();
      ++first;
      changed.notify_all();
      // take runs unlocked, with index first - 1, so the workers keep encoding meanwhile.
      held.unlock();
      ok = take(first - 1, tile);
      held.lock();
      if (!ok) {
        failed = true;
        changed.notify_all();
        break;
      }
    }
    ok = ok && !failed;
  }
  for (std::thread& t : pool) t.join();
  return ok;
}

// Rounds to the nearest value: (c*a + 255*(255-a) + 127) / 255. With c 0 and a 128: (0 + 32385 +
// 127) / 255 = 127. An alpha of 255 keeps c; an alpha of 0 gives 255.
void lay_on_white(uint8_t* rgba, size_t pixels) {
  for (size_t i = 0; i < 4 * pixels; i += 4)
    for (int c = 0; c < 3; ++c)
      rgba[i + c] =
          static_cast<uint8_t>((rgba[i + c] * rgba[i + 3] + 255 * (255 - rgba[i + 3]) + 127) / 255);
}

// Closes only the idle handles; a handle still taken when the pool ends is not closed here.
ReadHandles::~ReadHandles() {
  for (GDALDatasetH h : idle) GDALClose(h);
}

GDALDatasetH ReadHandles::take() {
  {
    std::lock_guard<std::mutex> held(lock);
    if (!idle.empty()) {
      GDALDatasetH h = idle.back();
      idle.pop_back();
      return h;
    }
  }
  // The dataset is opened outside the lock, so an open does not hold up other threads taking or
  // giving handles. Handles come back last in, first out.
  return GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
}

void ReadHandles::give(GDALDatasetH handle) {
  std::lock_guard<std::mutex> held(lock);
  idle.push_back(handle);
}

// The cache is only ever lowered: when bytes is above the current maximum, the maximum stays as it
// was.
CacheLimit::CacheLimit(int64_t bytes) : before(GDALGetCacheMax64()) {
  GDALSetCacheMax64(std::min(before, bytes));
}

CacheLimit::~CacheLimit() { GDALSetCacheMax64(before); }
