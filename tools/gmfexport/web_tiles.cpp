#include "web_tiles.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_alg.h>
#include <gdalwarper.h>
#include <ogr_srs_api.h>

#include "mosaic.h"

namespace {

// Half the width of the Web Mercator world, in metres.
constexpr double kHalfWorld = 20037508.342789244;

// Memory for the warper's chunks (two are in flight) and for GDAL's block
// cache while the pyramid is made: the scratch files are written and read
// once, block by block, so a small cache costs no time, and a map of 50,000
// tiles stays under 512 MiB.
constexpr double kWarpBytes = 16 << 20;
constexpr int64_t kCacheBytes = 48 << 20;

// The transformer from `map` to Web Mercator and the map's extent there
// (min x, min y, max x, max y), as GDAL's MBTiles writer works them out.
struct Mercator {
  void* transform = nullptr;
  double extent[4] = {};
  Mercator() = default;
  Mercator(const Mercator&) = delete;
  Mercator& operator=(const Mercator&) = delete;
  ~Mercator() {
    if (transform) GDALDestroyGenImgProjTransformer(transform);
  }
};

bool to_mercator(GDALDatasetH map, Mercator& m) {
  char** to = CSLSetNameValue(nullptr, "DST_SRS", "EPSG:3857");
  m.transform = GDALCreateGenImgProjTransformer2(map, nullptr, to);
  CSLDestroy(to);
  if (!m.transform) return false;
  double gt[6];
  int w = 0, h = 0;
  return GDALSuggestedWarpOutput2(map, GDALGenImgProjTransform, m.transform, gt, &w, &h, m.extent,
                                  0) == CE_None;
}

double pixel_size(int zoom, int tile_size) {
  return 2 * kHalfWorld / tile_size / std::ldexp(1.0, zoom);
}

// The extent in the grid of `zoom`: its size rounded to whole pixels and its
// corner to the nearest pixel corner of the grid.
WebWindow window_of(const Mercator& m, int zoom, int tile_size) {
  const double res = pixel_size(zoom, tile_size);
  WebWindow w;
  w.width = std::max(1ll, static_cast<long long>(0.5 + (m.extent[2] - m.extent[0]) / res));
  w.height = std::max(1ll, static_cast<long long>(0.5 + (m.extent[3] - m.extent[1]) / res));
  w.x = static_cast<long long>(std::floor(0.5 + (m.extent[0] + kHalfWorld) / res));
  w.y = static_cast<long long>(std::floor(0.5 + (kHalfWorld - m.extent[3]) / res));
  return w;
}

// One scratch GeoTIFF: pixels [x0, x0 + width) x [y0, y0 + height) of the
// grid of `zoom`, whole tiles, with `levels` overviews of factors 2, 4, ...:
// the zooms below it, each pixel of one the average of the 2 x 2 pixels
// under it.
struct Stage {
  std::string path;
  int zoom = 0, levels = 0;
  long long x0 = 0, y0 = 0, width = 0, height = 0;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Multiples of `step` at or below, at or above `v` (which may be negative:
// a map reaching past the grid's north or south edge).
long long floor_to(long long v, long long step) {
  return (v >= 0 ? v / step : -((-v + step - 1) / step)) * step;
}
long long ceil_to(long long v, long long step) { return floor_to(v + step - 1, step); }

// An empty, uncompressed RGBA GeoTIFF for `s`, tiled as the web tiles are;
// blocks never written take no room.
GDALDatasetH create_stage(const Stage& s, int tile_size) {
  const std::string block = std::to_string(tile_size);
  char** options = nullptr;
  for (const char* o : {"TILED=YES", "SPARSE_OK=TRUE", "BIGTIFF=IF_SAFER", "INTERLEAVE=PIXEL",
                        "PHOTOMETRIC=RGB", "ALPHA=YES"})
    options = CSLAddString(options, o);
  options = CSLSetNameValue(options, "BLOCKXSIZE", block.c_str());
  options = CSLSetNameValue(options, "BLOCKYSIZE", block.c_str());
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName("GTiff"), s.path.c_str(), static_cast<int>(s.width),
                 static_cast<int>(s.height), 4, GDT_Byte, options);
  CSLDestroy(options);
  if (!ds) return nullptr;
  const double res = pixel_size(s.zoom, tile_size);
  double gt[6] = {-kHalfWorld + s.x0 * res, res, 0, kHalfWorld - s.y0 * res, 0, -res};
  GDALSetGeoTransform(ds, gt);
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 3857);
  GDALSetSpatialRef(ds, srs);
  OSRDestroySpatialReference(srs);
  return ds;
}

// The map warped into `s` (whose grid holds `window`) as GDAL's MBTiles
// writer warps it: the exact transformer, the map's alpha kept.
bool warp_into(GDALDatasetH map, GDALDatasetH ds, const Stage& s, const WebWindow& window,
               Mercator& m, const WebTileJob& job, double share) {
  const double res = pixel_size(s.zoom, job.tile_size);
  // Scratch pixel (window.x - s.x0 + i) is the writer's pixel i, whose
  // corner is the extent's own.
  double gt[6] = {m.extent[0] - (window.x - s.x0) * res, res, 0,
                  m.extent[3] + (window.y - s.y0) * res, 0,   -res};
  GDALSetGenImgProjTransformerDstGeoTransform(m.transform, gt);
  GDALWarpOptions* wo = GDALCreateWarpOptions();
  wo->hSrcDS = map;
  wo->hDstDS = ds;
  wo->nBandCount = 3;
  wo->panSrcBands = static_cast<int*>(CPLMalloc(3 * sizeof(int)));
  wo->panDstBands = static_cast<int*>(CPLMalloc(3 * sizeof(int)));
  for (int b = 0; b < 3; ++b) wo->panSrcBands[b] = wo->panDstBands[b] = b + 1;
  wo->nSrcAlphaBand = 4;
  wo->nDstAlphaBand = 4;
  wo->eWorkingDataType = GDT_Byte;
  wo->eResampleAlg = warp_resampling(job.resampling);
  wo->dfWarpMemoryLimit = kWarpBytes;
  wo->papszWarpOptions = CSLSetNameValue(nullptr, "OPTIMIZE_SIZE", "YES");
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "SAMPLE_GRID", "YES");
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", "0");
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "NUM_THREADS",
                                         std::to_string(std::max(1, job.threads)).c_str());
  wo->pfnTransformer = GDALGenImgProjTransform;
  wo->pTransformerArg = m.transform;
  void* scaled = GDALCreateScaledProgress(0, share, job.progress ? job.progress : GDALDummyProgress,
                                          job.progress_data);
  wo->pfnProgress = GDALScaledProgress;
  wo->pProgressArg = scaled;
  GDALWarpOperationH op = GDALCreateWarpOperation(wo);
  const bool ok =
      op && GDALChunkAndWarpMulti(op, static_cast<int>(window.x - s.x0),
                                  static_cast<int>(window.y - s.y0), static_cast<int>(window.width),
                                  static_cast<int>(window.height)) == CE_None;
  if (op) GDALDestroyWarpOperation(op);
  wo->pTransformerArg = nullptr;  // owned by `m`
  GDALDestroyWarpOptions(wo);
  GDALDestroyScaledProgress(scaled);
  return ok;
}

bool build_levels(GDALDatasetH ds, const Stage& s, const WebTileJob& job) {
  if (s.levels == 0) return true;
  std::vector<int> factors;
  for (int k = 1; k <= s.levels; ++k) factors.push_back(1 << k);
  const std::string threads = std::to_string(std::max(1, job.threads));
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", threads.c_str());
  const CPLErr err = GDALBuildOverviews(ds, upper(job.overview_resampling).c_str(),
                                        static_cast<int>(factors.size()), factors.data(), 0,
                                        nullptr, nullptr, nullptr);
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
  return err == CE_None;
}

// Reads `count` x `rows` pixels at (x, y) of level `k` of `ds` into `rgba`
// (4 bytes a pixel, `stride` bytes a row).
bool read_level(GDALDatasetH ds, int k, int x, int y, int count, int rows, uint8_t* rgba,
                int stride) {
  for (int b = 1; b <= 4; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    if (k > 0) band = GDALGetOverview(band, k - 1);
    if (!band || GDALRasterIO(band, GF_Read, x, y, count, rows, rgba + b - 1, count, rows, GDT_Byte,
                              4, stride) != CE_None)
      return false;
  }
  return true;
}

// The next stage: the last level of `s` laid into whole tiles of its zoom,
// with the levels below it down to `min_zoom` (as many as a tile's size
// keeps whole).
bool next_stage(GDALDatasetH from, const Stage& s, int min_zoom, const WebTileJob& job, Stage& next,
                GDALDatasetH& ds) {
  const int ts = job.tile_size;
  const long long x = s.x0 >> s.levels, y = s.y0 >> s.levels;
  const long long w = s.width >> s.levels, h = s.height >> s.levels;
  next.zoom = s.zoom - s.levels;
  next.x0 = floor_to(x, ts);
  next.y0 = floor_to(y, ts);
  next.width = ceil_to(x + w, ts) - next.x0;
  next.height = ceil_to(y + h, ts) - next.y0;
  next.levels = std::min(static_cast<int>(std::log2(ts)), next.zoom - min_zoom);
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  if (!read_level(from, s.levels, 0, 0, static_cast<int>(w), static_cast<int>(h), rgba.data(),
                  static_cast<int>(4 * w)))
    return false;
  ds = create_stage(next, ts);
  if (!ds) return false;
  int bands[4] = {1, 2, 3, 4};
  return GDALDatasetRasterIO(
             ds, GF_Write, static_cast<int>(x - next.x0), static_cast<int>(y - next.y0),
             static_cast<int>(w), static_cast<int>(h), rgba.data(), static_cast<int>(w),
             static_cast<int>(h), GDT_Byte, 4, bands, 4, static_cast<int>(4 * w), 1) == CE_None &&
         build_levels(ds, next, job);
}

struct TileKey {
  int z, x, y;
};

}  // namespace

bool web_window(GDALDatasetH map, int zoom, int tile_size, WebWindow& window) {
  Mercator m;
  if (!to_mercator(map, m)) return false;
  window = window_of(m, zoom, tile_size);
  return true;
}

bool write_web_tiles(GDALDatasetH map, const WebTileJob& job, const WebTileSink& sink) {
  const int ts = job.tile_size;
  Mercator m;
  if (!to_mercator(map, m)) return false;
  const WebWindow window = window_of(m, job.max_zoom, ts);
  const CacheLimit cache(kCacheBytes);
  const int log_ts = static_cast<int>(std::log2(ts));

  // The scratch files: the max zoom's tiles with the zooms below, as many
  // levels to a file as keep every level's tiles on whole pixels of it.
  std::vector<Stage> stages(1);
  Stage& first = stages[0];
  first.zoom = job.max_zoom;
  first.x0 = floor_to(window.x, ts);
  first.y0 = floor_to(window.y, ts);
  first.width = ceil_to(window.x + window.width, ts) - first.x0;
  first.height = ceil_to(window.y + window.height, ts) - first.y0;
  first.levels = std::min(log_ts, job.max_zoom - job.min_zoom);
  first.path = job.scratch_folder + "/web-0.tif";
  if (first.width > INT32_MAX || first.height > INT32_MAX) {
    CPLError(CE_Failure, CPLE_AppDefined, "zoom %d is too large a grid for the map", job.max_zoom);
    return false;
  }
  const auto remove_all = [&] {
    for (const Stage& s : stages) VSIUnlink(s.path.c_str());
  };
  GDALDatasetH ds = create_stage(first, ts);
  bool ok = ds && warp_into(map, ds, first, window, m, job, 0.4) && build_levels(ds, first, job);
  while (ok && stages.back().zoom - stages.back().levels > job.min_zoom) {
    Stage next;
    next.path = job.scratch_folder + "/web-" + std::to_string(stages.size()) + ".tif";
    GDALDatasetH next_ds = nullptr;
    ok = next_stage(ds, stages.back(), job.min_zoom, job, next, next_ds);
    GDALClose(ds);
    ds = next_ds;
    stages.push_back(next);
  }
  if (ds) GDALClose(ds);
  if (!ok) {
    remove_all();
    return false;
  }
  if (job.progress) job.progress(0.5, nullptr, job.progress_data);

  // Every tile the map touches at every zoom.
  std::vector<TileKey> keys;
  for (int z = job.max_zoom; z >= job.min_zoom; --z) {
    const int k = job.max_zoom - z;
    // Only tiles inside the grid: a map may reach past its north or south
    // edge (85.05 degrees).
    const long long last = (1ll << z) - 1;
    const long long x0 = std::max(0ll, floor_to(window.x >> k, ts) / ts);
    const long long y0 = std::max(0ll, floor_to(window.y >> k, ts) / ts);
    const long long x1 = std::min(last, ((window.x + window.width - 1) >> k) / ts);
    const long long y1 = std::min(last, ((window.y + window.height - 1) >> k) / ts);
    for (long long y = y0; y <= y1; ++y)
      for (long long x = x0; x <= x1; ++x)
        keys.push_back({z, static_cast<int>(x), static_cast<int>(y)});
  }

  // Each thread reads a stage through a handle of its own.
  std::vector<ReadHandles> handles(stages.size());
  for (size_t s = 0; s < stages.size(); ++s) handles[s].path = stages[s].path;
  const auto make = [&](size_t i, EncodedTile& out) {
    const TileKey key = keys[i];
    size_t s = 0;
    while (stages[s].zoom - stages[s].levels > key.z) ++s;
    const Stage& stage = stages[s];
    const int k = stage.zoom - key.z;
    const long long lx = stage.x0 >> k, ly = stage.y0 >> k;
    const long long lw = stage.width >> k, lh = stage.height >> k;
    const long long tx = static_cast<long long>(key.x) * ts,
                    ty = static_cast<long long>(key.y) * ts;
    const long long x0 = std::max(tx, lx), x1 = std::min(tx + ts, lx + lw);
    const long long y0 = std::max(ty, ly), y1 = std::min(ty + ts, ly + lh);
    TilePixels tile{ts, ts, std::vector<uint8_t>(size_t(ts) * ts * 4, 0)};
    if (x1 <= x0 || y1 <= y0) return true;
    GDALDatasetH ds = handles[s].take();
    if (!ds) return false;
    const bool done = read_level(ds, k, static_cast<int>(x0 - lx), static_cast<int>(y0 - ly),
                                 static_cast<int>(x1 - x0), static_cast<int>(y1 - y0),
                                 tile.rgba.data() + ((y0 - ty) * ts + (x0 - tx)) * 4, 4 * ts) &&
                      encode_tile(tile, job.encoding, out);
    handles[s].give(ds);
    return done;
  };
  size_t taken = 0;
  const auto take = [&](size_t i, EncodedTile& tile) {
    if (job.progress && ++taken % 64 == 0)
      job.progress(0.5 + 0.5 * static_cast<double>(taken) / static_cast<double>(keys.size()),
                   nullptr, job.progress_data);
    if (tile.extension.empty()) return true;  // nothing visible
    return sink(keys[i].z, keys[i].x, keys[i].y, tile);
  };
  ok = for_each_tile(keys.size(), job.threads, make, take);
  handles.clear();  // closed before their files go
  remove_all();
  return ok;
}
