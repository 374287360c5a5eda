#include "export.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <gdal_utils.h>
#include <gdalwarper.h>
#include <ogr_srs_api.h>
#include <sqlite3.h>

#include "format_gmf.h"
#include "geotools.h"
#include "kmz.h"
#include "mosaic.h"
#include "output.h"
#include "overview_stream.h"
#include "tile_encode.h"
#include "web_folder.h"
#include "web_tiles.h"

namespace {

// GDAL's block cache: enough for a few rows of output blocks; the default
// (5% of memory) grows to gigabytes on a large map.
constexpr int64_t kCacheBytes = 128ll << 20;
// Tiles in all the copies of the mosaic a writer's threads read at once:
// 2 copies of a map of 16,384 tiles, 1 of a larger one.
constexpr size_t kCopiedTiles = 32768;
constexpr int kPyramidTile = 256;  // tile size of KMZ, MBTiles and GeoPackage levels

// ---------------------------------------------------------------------------
// Messages and progress

// Counted on every thread that calls GDAL.
std::atomic<int> g_gdal_failures = 0;

// GDAL's failures go to standard error as they happen; its warnings (file
// name extensions of temporary files and the like) are not the user's concern.
void CPL_STDCALL report_gdal_error(CPLErr level, CPLErrorNum, const char* message) {
  if (level < CE_Failure) return;
  ++g_gdal_failures;
  std::fprintf(stderr, "GDAL: %s\n", message);
}

void tile_message(const MosaicTile& tile, const std::string& text) {
  std::fprintf(stderr, "tile %zu (%s): %s\n", tile.index, display_name(tile.name).c_str(),
               text.c_str());
}

struct ProgressBar {
  bool shown = false;
  int last = -1;
};

int CPL_STDCALL progress_bar(double done, const char*, void* arg) {
  auto* bar = static_cast<ProgressBar*>(arg);
  if (!bar->shown) return TRUE;
  const int percent = std::clamp(static_cast<int>(done * 100), 0, 100);
  if (percent == bar->last) return TRUE;
  bar->last = percent;
  const int filled = percent * 40 / 100;
  std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
               std::string(40 - filled, ' ').c_str(), percent);
  if (percent == 100) std::fputc('\n', stderr);
  std::fflush(stderr);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Files

// The name of the output file inside the run's scratch folder. GDAL derives
// what it makes beside a file from its name (journals, overviews), and the
// KMZ driver makes a KMZ only for a name ending in .kmz.
std::string scratch_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::kVrt: return "map.vrt";
    case OutputFormat::kCog: return "map.tif";
    case OutputFormat::kGpkg: return "map.gpkg";
    case OutputFormat::kMbtiles: return "map.mbtiles";
    case OutputFormat::kKmz: return "map.kmz";
    case OutputFormat::kPng: return "map.png";
    case OutputFormat::kJpeg: return "map.jpg";
    case OutputFormat::kXyz: return "map";  // the web tiles' MBTiles (web_tiles)
  }
  return "map";
}

// The map's name as people see it inside an output (MBTiles name and
// description, GeoPackage identifier, KMZ document name): the input file's
// name without its extension, with U+FFFD for every byte that is not UTF-8
// and for every character XML cannot hold.
std::string shown_map_name(const std::string& input) {
  std::string name = input.substr(input.rfind('/') == std::string::npos ? 0 : input.rfind('/') + 1);
  stripextension(name);
  std::u16string text = utf8_to_utf16(name);
  for (char16_t& c : text)
    if ((c < 0x20 || c == 0x7F || c == 0xFFFE || c == 0xFFFF)) c = 0xFFFD;
  name = utf16_to_utf8(text);
  return name.empty() ? "map" : name;
}

// A GeoPackage table name from the map's name: an SQL identifier (letters,
// digits and "_"; other ASCII characters become "_", a leading digit gets
// "map_" before it). A name that begins like the tables of the format or of
// SQLite ("gpkg_", "rtree_", "sqlite_", any letter case) would clash with
// them or be refused: "gpkg_contents" becomes "gpkg_contents_map", and a
// "sqlite_" name, which no suffix frees, gets "map_" before it.
std::string table_name(const std::string& shown) {
  std::string table;
  for (unsigned char c : shown)
    table += (c >= 0x80 || std::isalnum(c) || c == '_') ? static_cast<char>(c) : '_';
  if (table.empty() || std::isdigit(static_cast<unsigned char>(table[0]))) table = "map_" + table;
  std::string lower = table;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("sqlite_", 0) == 0)
    table = "map_" + table;
  else if (lower.rfind("gpkg_", 0) == 0 || lower.rfind("rtree_", 0) == 0)
    table += "_map";
  return table;
}

std::string absolute_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// The absolute path of an output that may not exist yet: its folder's real
// path and its name.
std::string output_absolute_path(const std::string& path) {
  const std::string real = absolute_path(path);
  if (!real.empty() && real[0] == '/') return real;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  return absolute_path(folder) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

const char* gdal_resampling(const std::string& name) {
  static std::string upper;
  upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.c_str();
}

// Overview factors 2, 4, 8, ...: a level is added while the one above it is
// larger than one pyramid tile, so the last level shows the whole map.
std::vector<int> overview_factors(long long width, long long height, int tile = kPyramidTile) {
  std::vector<int> f;
  for (long long k = 2; std::max(width, height) * 2 > tile * k && k < (1ll << 30); k *= 2)
    f.push_back(static_cast<int>(k));
  return f;
}

// ---------------------------------------------------------------------------
// Writers. Each writes `temp` (the pending file's path) from the mosaic `map`.

struct Run {
  const ExportOptions& options;
  ProgressBar bar;
  std::string name;           // the map's name as shown in an output (shown_map_name, or --name)
  bool refused = false;       // an option's value does not fit the map; its message is out
  double picture_gt[6] = {};  // the picture's geotransform, for its world file
  // Another dataset that reads what the writer's `map` reads, for a worker
  // thread of its own (a GDAL dataset is used by one thread at a time);
  // null when none can be made. Called on the thread that reads it, one
  // call at a time, and never while another copy or `map` is being read.
  std::function<std::shared_ptr<GDALDataset>()> another_map;
  // The mosaic as build_mosaic made it from `plan` (and another_map's
  // copies, when it is the writer's `map`): read through MosaicRowReader.
  GDALDatasetH plan_map = nullptr;
  const MosaicPlan* plan = nullptr;
};

// Creation options: the writer's own, then the user's --co, which replace
// an own option of the same key.
using CreationOptions = std::vector<std::pair<std::string, std::string>>;

CreationOptions with_user_options(CreationOptions own, const ExportOptions& options) {
  for (const auto& [key, value] : options.creation) {
    const auto same = std::find_if(
        own.begin(), own.end(), [&](const auto& o) { return EQUAL(o.first.c_str(), key.c_str()); });
    if (same != own.end())
      same->second = value;
    else
      own.emplace_back(key, value);
  }
  return own;
}

std::vector<std::string> co_args(const CreationOptions& co) {
  std::vector<std::string> args;
  for (const auto& [key, value] : co) {
    args.push_back("-co");
    args.push_back(key + "=" + value);
  }
  return args;
}

// The list GDAL's CreateCopy takes; free with CSLDestroy.
char** co_list(const CreationOptions& co) {
  char** list = nullptr;
  for (const auto& [key, value] : co) list = CSLSetNameValue(list, key.c_str(), value.c_str());
  return list;
}

// The description and the credit line, as one text (GeoPackage, KMZ).
std::string description_text(const ExportOptions& o) {
  if (o.description.empty() || o.attribution.empty()) return o.description + o.attribution;
  return o.description + "\n" + o.attribution;
}

// GDAL's driver of the chosen format.
const char* driver_name(OutputFormat f) {
  switch (f) {
    case OutputFormat::kCog: return "COG";
    case OutputFormat::kGpkg: return "GPKG";
    case OutputFormat::kMbtiles: return "MBTiles";
    case OutputFormat::kKmz: return "KMLSUPEROVERLAY";
    case OutputFormat::kPng: return "PNG";
    case OutputFormat::kJpeg: return "JPEG";
    case OutputFormat::kVrt: return "VRT";
    case OutputFormat::kXyz: return "";  // no GDAL writer: tile_encode
  }
  return "";
}

// Checks the user's --co against what the driver knows, before any work.
// @return false after GDAL's own message for an option it does not take.
bool creation_options_known(const ExportOptions& options) {
  if (options.creation.empty()) return true;
  GDALDriverH driver = GDALGetDriverByName(driver_name(options.format));
  if (!driver) return true;  // reported when the writer runs
  char** list = co_list(options.creation);
  std::vector<std::string> messages;
  CPLPushErrorHandlerEx(
      [](CPLErr, CPLErrorNum, const char* message) {
        static_cast<std::vector<std::string>*>(CPLGetErrorHandlerUserData())->push_back(message);
      },
      &messages);
  const int ok = GDALValidateCreationOptions(driver, list);
  CPLPopErrorHandler();
  CSLDestroy(list);
  for (const std::string& m : messages) std::fprintf(stderr, "GDAL: %s\n", m.c_str());
  return ok;
}

bool translate(GDALDatasetH map, const std::string& temp, const std::vector<std::string>& args,
               Run& run, GDALDatasetH* keep, double share) {
  // The SQLite-based drivers refuse to create over an existing file, even
  // the empty one reserved for them.
  VSIUnlink(temp.c_str());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GDALTranslateOptions* o = GDALTranslateOptionsNew(argv.data(), nullptr);
  if (!o) return false;
  void* scaled = GDALCreateScaledProgress(0, share, progress_bar, &run.bar);
  GDALTranslateOptionsSetProgress(o, GDALScaledProgress, scaled);
  int usage = 0;
  GDALDatasetH out = GDALTranslate(temp.c_str(), map, o, &usage);
  GDALTranslateOptionsFree(o);
  GDALDestroyScaledProgress(scaled);
  if (!out) return false;
  if (keep)
    *keep = out;
  else
    GDALClose(out);
  return true;
}

bool build_overviews(GDALDatasetH ds, const std::vector<int>& factors, Run& run, double from,
                     double to = 1) {
  if (factors.empty()) return true;
  void* scaled = GDALCreateScaledProgress(from, to, progress_bar, &run.bar);
  // The overview levels are computed on every thread, but only here: set
  // for the whole run, the option slows the KMZ writer down.
  const std::string threads = std::to_string(run.options.threads);
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", threads.c_str());
  const CPLErr err = GDALBuildOverviews(
      ds, gdal_resampling(run.options.overview_resampling), static_cast<int>(factors.size()),
      const_cast<int*>(factors.data()), 0, nullptr, GDALScaledProgress, scaled);
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
  GDALDestroyScaledProgress(scaled);
  return err == CE_None;
}

const char* tile_format_name(TileFormat f, bool has_auto) {
  if (f == TileFormat::kJpeg) return "JPEG";
  if (f == TileFormat::kWebp) return "WEBP";
  if (f == TileFormat::kPng || !has_auto) return "PNG";
  return "AUTO";
}

// An empty plain tiled GeoTIFF of `map`'s size, bands, colours and
// georeferencing at `path`, open for writing.
// @return null on failure (GDAL's message is out).
GDALDatasetH create_scratch(GDALDatasetH map, const std::string& path) {
  const int bands = GDALGetRasterCount(map);
  char** co = nullptr;
  for (const char* o : {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "BIGTIFF=IF_SAFER"})
    co = CSLAddString(co, o);
  if (bands >= 3) co = CSLAddString(co, "PHOTOMETRIC=RGB");
  if (bands == 2 || bands == 4) co = CSLAddString(co, "ALPHA=YES");
  GDALDatasetH out = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), GDALGetRasterXSize(map),
                                GDALGetRasterYSize(map), bands, GDT_Byte, co);
  CSLDestroy(co);
  if (!out) return nullptr;
  double gt[6];
  bool ok = GDALGetGeoTransform(map, gt) != CE_None || GDALSetGeoTransform(out, gt) == CE_None;
  if (OGRSpatialReferenceH srs = GDALGetSpatialRef(map))
    ok = ok && GDALSetSpatialRef(out, srs) == CE_None;
  for (int b = 1; b <= bands && ok; ++b)
    ok = GDALSetRasterColorInterpretation(
             GDALGetRasterBand(out, b),
             GDALGetRasterColorInterpretation(GDALGetRasterBand(map, b))) == CE_None;
  if (ok) return out;
  GDALClose(out);
  return nullptr;
}

// Copies `map` into `out` strip by strip on run.options.threads threads:
// thread t reads strips t, t + n, t + 2n, ... from a dataset of its own
// (`map` itself on the calling thread, run.another_map on the others), and
// each strip is written, in order, by the thread that read it while the
// others read on, then handed to `levels` (when not null). At most one
// strip a thread is held. `io` guards every use of `out`.
// @return false when a read or write failed (GDAL's message is out).
bool copy_in_strips(GDALDatasetH map, GDALDatasetH out, std::mutex& io, OverviewStream* levels,
                    Run& run, double from, double to) {
  const int w = GDALGetRasterXSize(out), h = GDALGetRasterYSize(out);
  const int bands = GDALGetRasterCount(out);
  // Strips of at most 16 MiB, and of at most one row of the scratch file's
  // blocks.
  const size_t row_bytes = size_t(w) * bands;
  const int strip_rows = static_cast<int>(std::clamp<size_t>((16u << 20) / row_bytes, 16, 256));
  const int strips = (h + strip_rows - 1) / strip_rows;
  const int threads = run.another_map ? std::clamp(run.options.threads, 1, strips) : 1;
  std::mutex lock;
  std::condition_variable turn;
  int built = 1;    // threads whose dataset is made (or cannot be)
  int readers = 1;  // threads that have a dataset to read
  int written = 0;  // strips written; the next strip to write is this one
  bool failed = false;
  auto work = [&](int t) {
    // GDAL's pool of open tile datasets keys them by the thread that built
    // the mosaic: a copy built here reads tiles no other thread reads.
    // The copies are built one at a time, and before any strip is read.
    std::shared_ptr<GDALDataset> copy;
    GDALDatasetH source = map;
    {
      std::unique_lock<std::mutex> held(lock);
      if (t > 0) {
        copy = run.another_map();
        source = GDALDataset::ToHandle(copy.get());
        ++built;
        readers += copy ? 1 : 0;
        turn.notify_all();
      }
      turn.wait(held, [&] { return built == threads; });
    }
    // A thread without a dataset reads nothing; the others share its strips.
    const int rank = copy || t == 0 ? t : -1;
    if (rank < 0) return;
    std::optional<MosaicRowReader> fast;
    if (map == run.plan_map && bands == 4)
      fast.emplace(*run.plan, *GDALDataset::FromHandle(source));
    std::vector<uint8_t> strip(row_bytes * strip_rows);
    for (int s = rank; s < strips; s += readers) {
      const int y = s * strip_rows, rows = std::min(strip_rows, h - y);
      const bool read = fast ? read_mosaic_rows(*fast, y, rows, strip.data())
                             : GDALDatasetRasterIO(source, GF_Read, 0, y, w, rows, strip.data(), w,
                                                   rows, GDT_Byte, bands, nullptr, bands,
                                                   GSpacing(bands) * w, 1) == CE_None;
      std::unique_lock<std::mutex> held(lock);
      turn.wait(held, [&] { return failed || written == s; });
      if (failed) return;
      // This thread's turn: no other writes until `written` moves on.
      held.unlock();
      bool ok = read;
      if (ok) {
        std::lock_guard<std::mutex> writing(io);
        ok = GDALDatasetRasterIO(out, GF_Write, 0, y, w, rows, strip.data(), w, rows, GDT_Byte,
                                 bands, nullptr, bands, GSpacing(bands) * w, 1) == CE_None;
      }
      ok = ok && (!levels || overview_stream_push(*levels, y, rows, strip.data()));
      held.lock();
      if (!ok) {
        failed = true;
        turn.notify_all();
        return;
      }
      ++written;
      progress_bar(from + (to - from) * written / strips, nullptr, &run.bar);
      turn.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& t : pool) t.join();
  return !failed && written == strips;
}

// The map written once as a plain tiled GeoTIFF beside the output, with its
// overviews: the COG and KMZ writers read the mosaic (and every level of
// the pyramid) from it, instead of reading the tiles once per pass or per
// level. The mosaic is read on every thread (--threads). It lies in the
// run's scratch folder, removed with it.
// @return the scratch file open for reading; null on failure.
GDALDatasetH scratch_with_overviews(GDALDatasetH map, const std::string& temp, Run& run,
                                    const MapGrid& grid, double share) {
  const std::string work = temp + ".work.tif";
  GDALDatasetH full = create_scratch(map, work);
  if (!full) return nullptr;
  // On more than one thread, the overview levels are made as the strips
  // come, each from the level above on a thread of its own (as
  // GDALBuildOverviews makes them), where GDAL can compute them so: the
  // base is not read back.
  const std::vector<int> factors = overview_factors(grid.width, grid.height);
  std::mutex io;
  OverviewStreamPtr levels;
  bool ok = true;
  if (!factors.empty() && run.options.threads > 1) {
    ok = GDALBuildOverviews(full, "NONE", static_cast<int>(factors.size()),
                            const_cast<int*>(factors.data()), 0, nullptr, nullptr,
                            nullptr) == CE_None;
    if (ok)
      levels = overview_stream_start(full, io, factors,
                                     gdal_resampling(run.options.overview_resampling));
  }
  const double copied = levels || factors.empty() ? share : share * 0.6;
  ok = ok && copy_in_strips(map, full, io, levels.get(), run, 0, copied);
  if (levels)
    ok = overview_stream_finish(*levels, !ok) && ok;
  else
    ok = ok && build_overviews(full, factors, run, copied, share);
  levels.reset();
  GDALClose(full);
  return ok ? GDALOpen(work.c_str(), GA_ReadOnly) : nullptr;
}

// A Cloud Optimized GeoTIFF: DEFLATE, overviews down to the level that shows
// the whole map in one 256-pixel tile (as in the other formats).
bool write_cog(GDALDatasetH map, const std::string& temp, Run& run, const MapGrid& grid) {
  GDALDatasetH full = scratch_with_overviews(map, temp, run, grid, 0.5);
  if (!full) return false;
  // Threads go only where they pay: here and in the warper. GDAL_NUM_THREADS
  // would also make the KMZ's zip writer start threads for every small tile
  // file, which made it three times slower.
  void* scaled = GDALCreateScaledProgress(0.5, 1, progress_bar, &run.bar);
  const std::string& compress = run.options.compress;
  CreationOptions own = {{"COMPRESS", compress.empty() ? "DEFLATE" : compress},
                         {"BLOCKSIZE", "512"},
                         {"BIGTIFF", "IF_SAFER"},
                         {"OVERVIEWS", "AUTO"},
                         {"NUM_THREADS", std::to_string(run.options.threads)}};
  if (compress == "JPEG" || compress == "WEBP")
    own.emplace_back("QUALITY", std::to_string(run.options.quality));
  char** co = co_list(with_user_options(own, run.options));
  GDALDatasetH out = GDALCreateCopy(GDALGetDriverByName("COG"), temp.c_str(), full, FALSE, co,
                                    GDALScaledProgress, scaled);
  CSLDestroy(co);
  GDALDestroyScaledProgress(scaled);
  GDALClose(full);
  if (!out) return false;
  GDALClose(out);
  return true;
}

bool write_gpkg(GDALDatasetH map, const std::string& temp, Run& run, const MapGrid& grid) {
  GDALDatasetH out = nullptr;
  CreationOptions own = {{"TILE_FORMAT", tile_format_name(run.options.tile_format, true)},
                         {"QUALITY", std::to_string(run.options.quality)},
                         {"RASTER_TABLE", table_name(run.name)},
                         {"RASTER_IDENTIFIER", run.name},
                         {"BLOCKSIZE", std::to_string(run.options.tile_size)}};
  const std::string description = description_text(run.options);
  if (!description.empty()) own.emplace_back("RASTER_DESCRIPTION", description);
  std::vector<std::string> args = {"-of", "GPKG"};
  for (const std::string& a : co_args(with_user_options(own, run.options))) args.push_back(a);
  if (!translate(map, temp, args, run, &out, 0.6)) return false;
  const bool ok = build_overviews(
      out, overview_factors(grid.width, grid.height, run.options.tile_size), run, 0.6);
  GDALClose(out);
  return ok;
}

// The zoom GDAL's MBTiles writer gives `map`: the level whose pixel size is
// nearest (by ratio) to that of the map warped to Web Mercator. -1 when it
// cannot be told.
int writer_zoom(GDALDatasetH map, int tile) {
  char** to = CSLSetNameValue(nullptr, "DST_SRS", "EPSG:3857");
  void* transform = GDALCreateGenImgProjTransformer2(map, nullptr, to);
  CSLDestroy(to);
  if (!transform) return -1;
  double gt[6];
  int w = 0, h = 0;
  const CPLErr err = GDALSuggestedWarpOutput(map, GDALGenImgProjTransform, transform, gt, &w, &h);
  GDALDestroyGenImgProjTransformer(transform);
  if (err != CE_None) return -1;
  const double whole = 2 * 20037508.342789244 / tile;
  int z = 0;
  while (z < 30 && whole / std::ldexp(1.0, z) > gt[1]) ++z;
  // The nearer of the two levels around it, by ratio.
  if (z > 0 && gt[1] / (whole / std::ldexp(1.0, z)) > (whole / std::ldexp(1.0, z - 1)) / gt[1]) --z;
  return z;
}

// The map scaled by 2^shift (an in-memory VRT), so that the writer takes
// its finest zoom `shift` levels finer (or coarser, shift < 0).
GDALDatasetH scaled_map(GDALDatasetH map, int shift, const Run& run) {
  const double f = std::ldexp(1.0, shift);
  const long long w = std::max(1ll, std::llround(GDALGetRasterXSize(map) * f));
  const long long h = std::max(1ll, std::llround(GDALGetRasterYSize(map) * f));
  const std::string r = shift > 0 ? run.options.resampling : run.options.overview_resampling;
  std::vector<std::string> args = {"-of", "VRT", "-outsize", std::to_string(w), std::to_string(h),
                                   "-r",  r};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GDALTranslateOptions* o = GDALTranslateOptionsNew(argv.data(), nullptr);
  if (!o) return nullptr;
  GDALDatasetH out = GDALTranslate("", map, o, nullptr);
  GDALTranslateOptionsFree(o);
  return out;
}

std::string sql_text(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') q.push_back('\'');
    q.push_back(c);
  }
  q.push_back('\'');
  return q;
}

// The zoom levels of an .mbtiles file or a KMZ: --zoom within what the map has (a
// finer zoom than its own only with --overzoom).
// @return false after a message naming --zoom.
bool zoom_range(GDALDatasetH map, Run& run, int& native, int& min_zoom, int& max_zoom) {
  const ExportOptions& o = run.options;
  native = writer_zoom(map, o.tile_size);
  if (native < 0) {
    std::fprintf(stderr, "the map's zoom in Web Mercator cannot be worked out\n");
    return false;
  }
  max_zoom = o.max_zoom >= 0 ? o.max_zoom : native;
  min_zoom = o.min_zoom >= 0 ? o.min_zoom : 0;  // without --zoom MIN: set from the levels made
  std::string given;
  if (o.min_zoom >= 0) given += std::to_string(o.min_zoom);
  if (o.max_zoom >= 0) given += "-" + std::to_string(o.max_zoom);
  if (max_zoom > native && !o.overzoom) {
    run.refused = true;
    std::fprintf(stderr,
                 "--zoom %s: the map's own finest zoom is %d; add --overzoom for finer levels\n",
                 given.c_str(), native);
    return false;
  }
  if (min_zoom > max_zoom) {
    run.refused = true;
    std::fprintf(stderr, "--zoom %s: the first zoom must not exceed the finest, %d\n",
                 given.c_str(), max_zoom);
    return false;
  }
  return true;
}

// An SQLite statement run on `db`; a failure's message is out.
bool sql(sqlite3* db, const std::string& text) {
  char* error = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "SQLite: %s\n", error ? error : sqlite3_errmsg(db));
  sqlite3_free(error);
  return false;
}

// The creation options of GDAL's MBTiles writer that this one takes, over
// its own; one GDAL knows but this writer has no use for is refused.
// @return false after a message naming --co.
bool mbtiles_options(Run& run, std::vector<std::pair<std::string, std::string>>& metadata,
                     TileEncoding& encoding, std::string& resampling) {
  for (const auto& [key, value] : run.options.creation) {
    const char* k = key.c_str();
    const char* v = value.c_str();
    const auto item = std::find_if(metadata.begin(), metadata.end(),
                                   [&](const auto& m) { return EQUAL(m.first.c_str(), k); });
    if (item != metadata.end() &&
        (EQUAL(k, "NAME") || EQUAL(k, "DESCRIPTION") || EQUAL(k, "TYPE") || EQUAL(k, "VERSION"))) {
      item->second = value;
    } else if (EQUAL(k, "QUALITY")) {
      encoding.quality = std::atoi(v);
    } else if (EQUAL(k, "ZLEVEL")) {
      encoding.png_level = std::atoi(v);
    } else if (EQUAL(k, "RESAMPLING")) {
      resampling = value;
    } else if (EQUAL(k, "TILE_FORMAT") &&
               (EQUAL(v, "PNG") || EQUAL(v, "JPEG") || EQUAL(v, "WEBP"))) {
      encoding.format = EQUAL(v, "PNG")    ? TileFormat::kPng
                        : EQUAL(v, "JPEG") ? TileFormat::kJpeg
                                           : TileFormat::kWebp;
    } else {
      run.refused = true;
      std::fprintf(stderr,
                   "--co %s=%s: gmfexport writes MBTiles itself and takes NAME, DESCRIPTION, "
                   "TYPE, VERSION, TILE_FORMAT (PNG, JPEG or WEBP), QUALITY, ZLEVEL and "
                   "RESAMPLING\n",
                   k, v);
      return false;
    }
  }
  return true;
}

// The Web Mercator pyramid of `map` as the options ask: --zoom within what
// the map has (down to the zoom that shows the whole map without a first
// zoom), --tile-size, --tile-format, --quality and both resamplings; its
// scratch files in `scratch_folder`.
// @return false after a message.
bool web_tile_job(GDALDatasetH map, Run& run, const std::string& scratch_folder, WebTileJob& job) {
  const ExportOptions& o = run.options;
  int native = 0, min_zoom = 0, max_zoom = 0;
  if (!zoom_range(map, run, native, min_zoom, max_zoom)) return false;
  // Without a first zoom, levels go down to the one that shows the whole map.
  WebWindow window;
  if (!web_window(map, max_zoom, o.tile_size, window)) return false;
  if (o.min_zoom < 0) {
    const auto levels =
        static_cast<int>(overview_factors(window.width, window.height, o.tile_size).size());
    min_zoom = max_zoom - std::min(levels, max_zoom);
  }
  job.min_zoom = min_zoom;
  job.max_zoom = max_zoom;
  job.tile_size = o.tile_size;
  job.encoding.format = o.tile_format;
  job.encoding.quality = o.quality;
  // A coarser zoom than the map's own is a reduction, as overviews are.
  job.resampling = max_zoom < native ? o.overview_resampling : o.resampling;
  job.overview_resampling = o.overview_resampling;
  job.threads = o.threads;
  job.scratch_folder = scratch_folder;
  job.progress = progress_bar;
  job.progress_data = &run.bar;
  return true;
}

// The MBTiles file: every zoom level's tiles (rows counted from the south,
// as MBTiles has them) and the metadata GDAL's MBTiles writer gives, in
// one SQLite transaction.
bool write_mbtiles(GDALDatasetH map, const std::string& temp, Run& run, const LonLatBox& box) {
  const ExportOptions& o = run.options;
  WebTileJob job;
  if (!web_tile_job(map, run, temp.substr(0, temp.rfind('/')), job)) return false;
  // MBTiles holds one tile format for the whole file; every map has empty
  // corners at its edges, so "auto" keeps them transparent with PNG.
  if (job.encoding.format == TileFormat::kAuto) job.encoding.format = TileFormat::kPng;
  const int min_zoom = job.min_zoom, max_zoom = job.max_zoom;
  char bounds[200];
  std::snprintf(bounds, sizeof bounds, "%.10f,%.10f,%.10f,%.10f", std::max(box.west, -180.0),
                std::max(box.south, -85.0511287798), std::min(box.east, 180.0),
                std::min(box.north, 85.0511287798));
  std::vector<std::pair<std::string, std::string>> metadata = {
      {"name", run.name},
      {"description", o.description.empty() ? run.name : o.description},
      {"type", "overlay"},
      {"version", "1.1"},
      {"format", ""},
      {"bounds", bounds},
      {"minzoom", std::to_string(min_zoom)},
      {"maxzoom", std::to_string(max_zoom)}};
  if (!o.attribution.empty()) metadata.emplace_back("attribution", o.attribution);
  if (!mbtiles_options(run, metadata, job.encoding, job.resampling)) return false;
  const TileFormat f = job.encoding.format;
  metadata[4].second = f == TileFormat::kJpeg ? "jpg" : f == TileFormat::kWebp ? "webp" : "png";

  sqlite3* db = nullptr;
  if (sqlite3_open(temp.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "SQLite: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> held(db, &sqlite3_close);
  // The file is renamed into place only once it is whole: no journal.
  if (!sql(db,
           "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
           "CREATE TABLE metadata (name TEXT, value TEXT);"
           "CREATE TABLE tiles (zoom_level INTEGER NOT NULL, tile_column INTEGER NOT NULL, "
           "tile_row INTEGER NOT NULL, tile_data BLOB NOT NULL, "
           "UNIQUE (zoom_level, tile_column, tile_row));"))
    return false;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?, ?, ?, ?)", -1, &insert, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "SQLite: %s\n", sqlite3_errmsg(db));
    return false;
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(insert, &sqlite3_finalize);
  const auto store = [&](int z, int x, int y, const EncodedTile& tile) {
    sqlite3_bind_int(insert, 1, z);
    sqlite3_bind_int(insert, 2, x);
    sqlite3_bind_int(insert, 3, (1 << z) - 1 - y);
    sqlite3_bind_blob(insert, 4, tile.bytes.data(), static_cast<int>(tile.bytes.size()),
                      SQLITE_STATIC);
    const bool stored = sqlite3_step(insert) == SQLITE_DONE;
    if (!stored) std::fprintf(stderr, "SQLite: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(insert);
    return stored;
  };
  if (!write_web_tiles(map, job, store)) return false;
  std::string items = "INSERT INTO metadata (name, value) VALUES ";
  for (const auto& [key, value] : metadata)
    items += "(" + sql_text(key) + ", " + sql_text(value) + "),";
  items.back() = ';';
  return sql(db, items) && sql(db, "COMMIT;");
}

// A KMZ super-overlay, written by our own writer (kmz.h) from the scratch
// GeoTIFF's levels. A zoom means what it means in web tiles: the KMZ level
// whose pixels are nearest in size to that zoom's, so the finest level is
// the map's own zoom and the root, one tile, a zoom per level coarser.
// Levels finer than the map's own are made from the map scaled up.
bool write_kmz(GDALDatasetH map, const std::string& temp, Run& run, const MapGrid& grid) {
  const ExportOptions& o = run.options;
  KmzOptions kmz;
  kmz.name = run.name;
  kmz.description = description_text(o);
  kmz.tile_format = o.tile_format;
  kmz.quality = o.quality;
  kmz.threads = o.threads;
  MapGrid levels_grid = grid;
  GDALDatasetH source = map;
  int shift = 0;  // finer levels than the map's own (--overzoom)
  if (o.min_zoom >= 0 || o.max_zoom >= 0) {
    int native = 0, min_zoom = 0, max_zoom = 0;
    if (!zoom_range(map, run, native, min_zoom, max_zoom)) return false;
    shift = max_zoom - native;
    if (shift > 0) {
      if (!(source = scaled_map(map, shift, run))) return false;
      levels_grid.width = GDALGetRasterXSize(source);
      levels_grid.height = GDALGetRasterYSize(source);
    }
    const int root = native - kmz_pyramid(grid.width, grid.height).finest;  // level 0's zoom
    kmz.finest = std::max(0, max_zoom - root);
    kmz.coarsest = o.min_zoom >= 0 ? std::clamp(min_zoom - root, 0, kmz.finest) : 0;
  }
  // The scratch file is read on several threads, each from a copy of the
  // map: scaled as `source` is.
  const auto plain = run.another_map;
  if (source != map && plain)
    run.another_map = [&run, plain, shift]() -> std::shared_ptr<GDALDataset> {
      std::shared_ptr<GDALDataset> copy = plain();
      GDALDatasetH scaled =
          copy ? scaled_map(GDALDataset::ToHandle(copy.get()), shift, run) : nullptr;
      if (!scaled) return nullptr;
      return std::shared_ptr<GDALDataset>(GDALDataset::FromHandle(scaled),
                                          [copy](GDALDataset* d) { GDALClose(d); });
    };
  GDALDatasetH levels = scratch_with_overviews(source, temp, run, levels_grid, 0.6);
  run.another_map = plain;
  if (source != map) GDALClose(source);
  if (!levels) return false;
  void* scaled = GDALCreateScaledProgress(0.6, 1, progress_bar, &run.bar);
  const CacheLimit cache(48 << 20);
  const bool ok = write_kmz_file(levels, temp, kmz, GDALScaledProgress, scaled);
  GDALDestroyScaledProgress(scaled);
  GDALClose(levels);
  return ok;
}

// The web tiles of `map`, each handed to `sink`: zoom levels as for an
// .mbtiles file, each tile PNG or JPEG as --tile-format asks (auto: each
// tile as its pixels need).
bool web_tiles(GDALDatasetH map, Run& run, const std::string& scratch_folder,
               const WebTileSink& sink) {
  WebTileJob job;
  return web_tile_job(map, run, scratch_folder, job) && write_web_tiles(map, job, sink);
}

// A folder of web tiles in `tree`, with its viewer page: the map over the
// outline of every tile drawn.
bool write_xyz(GDALDatasetH map, const std::string& scratch, Run& run, const MosaicPlan& plan,
               const std::string& tree) {
  const LonLatBox& box = plan.grid.tiles;
  WebPage page;
  page.name = run.name;
  page.description = run.options.description;
  page.attribution = run.options.attribution;
  page.west = box.west;
  page.south = box.south;
  page.east = box.east;
  page.north = box.north;
  page.tile_size = run.options.tile_size;
  for (const MosaicTile& tile : plan.tiles) {
    if (!tile.skipped.empty()) continue;
    const double* gt = tile.place.gt;
    WebPage::Footprint f;
    f.name = tile.name;
    const double xy[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int c = 0; c < 4; ++c) {
      const double x = xy[c][0] * tile.width, y = xy[c][1] * tile.height;
      f.corners[2 * c] = gt[0] + x * gt[1] + y * gt[2];
      f.corners[2 * c + 1] = gt[3] + x * gt[4] + y * gt[5];
    }
    // With --bounds, the outlines of the tiles inside the box.
    const LonLatBox b = placement_box(gt, tile.width, tile.height);
    if (b.east > box.west && b.west < box.east && b.north > box.south && b.south < box.north)
      page.footprints.push_back(f);
  }
  return write_web_folder(tree, page, leaflet_folder(), [&](const WebTileSink& sink) {
    return web_tiles(map, run, scratch.substr(0, scratch.rfind('/')), sink);
  });
}

// A picture of the whole map: read once at the picture's size with the
// overview resampling, then written by the PNG or JPEG driver. JPEG has no
// transparency: empty areas become white there.
bool write_picture(GDALDatasetH map, const std::string& temp, Run& run, const MapGrid& grid) {
  const double scale = static_cast<double>(run.options.size) /
                       static_cast<double>(std::max(grid.width, grid.height));
  const int w = std::max(1, static_cast<int>(std::lround(grid.width * std::min(scale, 1.0))));
  const int h = std::max(1, static_cast<int>(std::lround(grid.height * std::min(scale, 1.0))));
  std::copy(grid.gt, grid.gt + 6, run.picture_gt);
  run.picture_gt[1] = grid.gt[1] * static_cast<double>(grid.width) / w;
  run.picture_gt[5] = grid.gt[5] * static_cast<double>(grid.height) / h;
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  const std::string r = run.options.overview_resampling;
  extra.eResampleAlg = r == "nearest"       ? GRIORA_NearestNeighbour
                       : r == "bilinear"    ? GRIORA_Bilinear
                       : r == "cubic"       ? GRIORA_Cubic
                       : r == "cubicspline" ? GRIORA_CubicSpline
                       : r == "lanczos"     ? GRIORA_Lanczos
                       : r == "mode"        ? GRIORA_Mode
                                            : GRIORA_Average;
  extra.pfnProgress = progress_bar;
  extra.pProgressData = &run.bar;
  int bands[4] = {1, 2, 3, 4};
  if (GDALDatasetRasterIOEx(map, GF_Read, 0, 0, static_cast<int>(grid.width),
                            static_cast<int>(grid.height), rgba.data(), w, h, GDT_Byte, 4, bands, 4,
                            4 * w, 1, &extra) != CE_None)
    return false;
  const bool jpeg = run.options.format == OutputFormat::kJpeg;
  if (jpeg) lay_on_white(rgba.data(), size_t(w) * h);
  GDALDatasetH mem =
      GDALCreate(GDALGetDriverByName("MEM"), "", w, h, jpeg ? 3 : 4, GDT_Byte, nullptr);
  if (!mem) return false;
  bool ok = GDALDatasetRasterIO(mem, GF_Write, 0, 0, w, h, rgba.data(), w, h, GDT_Byte,
                                jpeg ? 3 : 4, bands, 4, 4 * w, 1) == CE_None;
  if (!jpeg) GDALSetRasterColorInterpretation(GDALGetRasterBand(mem, 4), GCI_AlphaBand);
  char** co = nullptr;
  if (jpeg) co = CSLSetNameValue(co, "QUALITY", std::to_string(run.options.quality).c_str());
  for (const auto& [key, value] : run.options.creation)
    co = CSLSetNameValue(co, key.c_str(), value.c_str());
  if (ok) {
    GDALDatasetH out = GDALCreateCopy(GDALGetDriverByName(jpeg ? "JPEG" : "PNG"), temp.c_str(), mem,
                                      FALSE, co, nullptr, nullptr);
    ok = out != nullptr;
    if (out) GDALClose(out);
  }
  CSLDestroy(co);
  GDALClose(mem);
  return ok;
}

// The world file, .prj and .aux.xml beside the picture `out`, each a named
// output of its own: written whole to pending files, committed by the caller
// after the picture (`files` then holds them).
// @return false after a message; nothing is left behind.
bool open_picture_sides(const std::string& out, const double gt[6],
                        std::vector<std::unique_ptr<PendingFile>>& files) {
  // The names as gmfkit's world files have them, in OUT's folder.
  const size_t slash = out.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : out.substr(0, slash + 1);
  const std::string base = out.substr(folder.size());
  std::string stem = base;
  stripextension(stem);
  std::string world;
  // Pixel size, rotation terms, and the centre of the top-left pixel.
  for (double v : {gt[1], gt[4], gt[2], gt[5], gt[0] + gt[1] / 2, gt[3] + gt[5] / 2}) {
    char line[64];
    std::snprintf(line, sizeof line, "%.17g\n", v);
    world += line;
  }
  const std::pair<std::string, std::string> sides[] = {{folder + world_file_name(base), world},
                                                       {folder + stem + ".prj", kWgs84Prj},
                                                       {out + ".aux.xml", kWgs84AuxXml}};
  for (const auto& [path, text] : sides) {
    PendingFile& f = *files.emplace_back(std::make_unique<PendingFile>());
    if (!pending_file_open(f, path) || std::fputs(text.c_str(), f.file.get()) < 0) {
      std::fprintf(stderr, "can't open world file %s\n", display_name(path).c_str());
      for (auto& g : files) pending_file_discard(*g);
      files.clear();
      return false;
    }
  }
  return true;
}

// Cuts `grid` down to the whole pixels that cover `box` (west, south, east,
// north): --bounds.
// @return false after a message when the box lies outside the map.
bool clip_grid(MapGrid& grid, const double box[4], const std::string& text) {
  const double* gt = grid.gt;
  // Pixel positions within a millionth of a whole pixel are that pixel.
  const auto pixel = [](double v, bool up) {
    const double r = std::round(v);
    return static_cast<long long>(std::fabs(v - r) < 1e-6 ? r : up ? std::ceil(v) : std::floor(v));
  };
  const long long x0 = std::max(0ll, pixel((box[0] - gt[0]) / gt[1], false));
  const long long x1 = std::min(grid.width, pixel((box[2] - gt[0]) / gt[1], true));
  const long long y0 = std::max(0ll, pixel((box[3] - gt[3]) / gt[5], false));
  const long long y1 = std::min(grid.height, pixel((box[1] - gt[3]) / gt[5], true));
  if (x1 <= x0 || y1 <= y0) {
    std::fprintf(
        stderr,
        "--bounds %s: the box lies outside the map (%.6f to %.6f east, %.6f to %.6f north)\n",
        text.c_str(), grid.tiles.west, grid.tiles.east, grid.tiles.south, grid.tiles.north);
    return false;
  }
  grid.gt[0] += x0 * gt[1];
  grid.gt[3] += y0 * gt[5];
  grid.width = x1 - x0;
  grid.height = y1 - y0;
  grid.box = {grid.gt[0], grid.gt[0] + grid.width * grid.gt[1],
              grid.gt[3] + grid.height * grid.gt[5], grid.gt[3]};
  grid.tiles = {std::max(grid.tiles.west, box[0]), std::min(grid.tiles.east, box[2]),
                std::max(grid.tiles.south, box[1]), std::min(grid.tiles.north, box[3])};
  return true;
}

// The map over a white ground, for tiles written as JPEG, which keep no
// transparency: where the map's rectangle has no tile they are white, as a
// .jpg picture is, not black. The ground is opaque: the MBTiles driver's
// warper would drop transparent pixels, leaving them black.
// @return the dataset (reading `map`, which must outlive it); null on failure.
std::unique_ptr<VRTDataset> on_white_ground(VRTDataset& map, const MapGrid& grid) {
  const int w = static_cast<int>(grid.width), h = static_cast<int>(grid.height);
  VRTDataset* white = constant_dataset(w, h, 255);
  if (!white) return nullptr;
  auto ground = std::make_unique<VRTDataset>(w, h);
  ground->SetWritable(FALSE);
  double gt[6];
  std::copy(grid.gt, grid.gt + 6, gt);
  ground->SetGeoTransform(gt);
  ground->SetSpatialRef(map.GetSpatialRef());
  bool ok = true;
  for (int b = 1; b <= 4 && ok; ++b) {
    ok = ground->AddBand(GDT_Byte, nullptr) == CE_None;
    if (!ok) break;
    auto* band = static_cast<VRTSourcedRasterBand*>(ground->GetRasterBand(b));
    band->SetColorInterpretation(map.GetRasterBand(b)->GetColorInterpretation());
    auto* under = new VRTSimpleSource();
    under->SetSrcBand(white->GetRasterBand(1));
    under->SetSrcWindow(0, 0, w, h);
    under->SetDstWindow(0, 0, w, h);
    white->Reference();
    band->AddSource(under);
    if (b < 4) {  // the map through its alpha band
      auto* over = new VRTComplexSource();
      over->SetSrcBand(map.GetRasterBand(b));
      over->SetSrcWindow(0, 0, w, h);
      over->SetDstWindow(0, 0, w, h);
      over->SetUseMaskBand(true);
      map.Reference();
      band->AddSource(over);
    }
  }
  white->ReleaseRef();
  return ok ? std::move(ground) : nullptr;
}

const char* format_name(OutputFormat f) {
  switch (f) {
    case OutputFormat::kVrt: return "a VRT mosaic";
    case OutputFormat::kCog: return "a GeoTIFF";
    case OutputFormat::kGpkg: return "a GeoPackage";
    case OutputFormat::kMbtiles: return "an MBTiles file";
    case OutputFormat::kKmz: return "a KMZ super-overlay";
    case OutputFormat::kPng: return "a PNG picture";
    case OutputFormat::kJpeg: return "a JPEG picture";
    case OutputFormat::kXyz: return "a folder of web tiles";
  }
  return "";
}

// Everything GDAL holds for one run, released on every path.
struct GdalSession {
  GdalSession() {
    GDALAllRegister();
    CPLSetErrorHandler(report_gdal_error);
    GDALSetCacheMax64(kCacheBytes);
    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
  }
  ~GdalSession() { CPLSetErrorHandler(nullptr); }
};

}  // namespace

int export_map(const std::string& in, const std::string& out, const ExportOptions& options) {
  GmfMap map;
  if (!gmf_open(map, in)) return 1;
  GdalSession gdal;
  const bool for_vrt = options.format == OutputFormat::kVrt;
  const std::string gmf_path = absolute_path(in);

  Run run{options, {}, shown_map_name(in), false, {}, nullptr};
  if (!options.name.empty()) run.name = options.name;
  if (!creation_options_known(options)) return 2;
  if (options.tile_format == TileFormat::kWebp && !GDALGetDriverByName("WEBP")) {
    std::fprintf(stderr, "--tile-format webp: this GDAL has no WebP driver\n");
    return 2;
  }
  if (options.format == OutputFormat::kXyz && !leaflet_complete(leaflet_folder())) {
    std::fprintf(stderr,
                 "can't find Leaflet for the viewer page in %s (leaflet.js, leaflet.css, "
                 "images/): install Debian's libjs-leaflet, or set GMF_LEAFLET_DIR\n",
                 display_name(leaflet_folder()).c_str());
    return 1;
  }
  run.bar.shown = !options.quiet && isatty(STDERR_FILENO);

  // Refuse a target that cannot be written before any work is done. GDAL
  // writes these formats with seeks and rewrites: a FIFO or a device cannot
  // take them, and is never replaced.
  const auto refuse_special = [&] {
    std::fprintf(stderr,
                 "can't write %s to %s: it is no regular file, and GDAL writes %s only "
                 "into one\n",
                 format_name(options.format), display_name(out).c_str(),
                 format_name(options.format));
    return 1;
  };
  struct stat target;
  const bool web = options.format == OutputFormat::kXyz;
  if (!web && stat(out.c_str(), &target) == 0 && !S_ISREG(target.st_mode) &&
      !S_ISDIR(target.st_mode))
    return refuse_special();
  if (output_is_input(out, in)) return 1;
  // GDAL writes the output, and every file it makes on the way, in a
  // private folder beside the target, named so that no folder above it
  // (maps.zip/, old.kmz.d/) is taken for an archive; the folder goes with
  // everything in it on every way out. A folder of web tiles is built in
  // such a folder too, and put in place whole.
  PendingFile pending;
  PendingFolder folder;
  std::string temp, scratch_folder;
  if (web) {
    if (!web_folder_open(folder, out, in)) return 1;
    scratch_folder = folder.scratch;
    temp = scratch_folder + "/" + scratch_name(options.format);
  } else {
    if (!pending_file_open_scratch(pending, out, scratch_name(options.format))) {
      std::fprintf(stderr, "can't open output file %s\n", display_name(out).c_str());
      return 1;
    }
    if (pending.temp_path.empty()) {  // a FIFO or device the output layer would write directly
      pending_file_discard(pending);
      return refuse_special();
    }
    temp = pending_scratch_path(pending, scratch_name(options.format));
    scratch_folder = pending_scratch_path(pending, "");
    scratch_folder.pop_back();
  }
  CPLSetConfigOption("CPL_TMPDIR", scratch_folder.c_str());

  // Place and describe every tile, then build the map from that.
  MosaicPlan plan;
  MosaicOptions how;
  how.in_place_only = for_vrt;  // a .vrt reads every tile in place
  std::string why;
  const bool placed = plan_mosaic(map, gmf_path, how, plan, why);
  for (const MosaicTile& tile : plan.tiles) {
    if (!tile.skipped.empty())
      tile_message(tile, tile.skipped + ", skipped");
    else if (!tile.note.empty())
      tile_message(tile, tile.note);
  }
  if (!placed) {
    std::fprintf(stderr, "%s: %s\n", display_name(in).c_str(), why.c_str());
    return 1;
  }
  if (options.has_bounds && !clip_grid(plan.grid, options.bounds, options.bounds_text)) return 2;
  const MapGrid& grid = plan.grid;
  const bool crosses = plan.unwrapped || grid.box.east > 180 || grid.box.west < -180;
  if (crosses &&
      (options.format == OutputFormat::kMbtiles || options.format == OutputFormat::kKmz || web)) {
    std::fprintf(stderr,
                 "%s: the map crosses the 180-degree meridian (%.6f to %.6f east), which %s "
                 "cannot hold; write .tif, .gpkg, .vrt or a picture instead\n",
                 display_name(in).c_str(), grid.box.west, grid.box.east,
                 format_name(options.format));
    return 1;
  }

  // The mosaic. A .vrt names the GMF file relative to itself where it can.
  const size_t drawn = plan.drawn();
  const std::string out_path = output_absolute_path(out);
  const MosaicNaming naming =
      for_vrt ? naming_for_vrt(gmf_path, out_path) : MosaicNaming{gmf_path, ""};
  std::unique_ptr<VRTDataset> mosaic =
      build_mosaic(plan, naming, {options.resampling, options.threads, !for_vrt}, why);
  if (plan.drawn() < drawn)
    for (const MosaicTile& tile : plan.tiles)
      if (tile.skipped == "cannot be warped onto the map")
        tile_message(tile, tile.skipped + ", skipped");
  if (!mosaic) {
    std::fprintf(stderr, "%s: %s\n", display_name(in).c_str(), why.c_str());
    return 1;
  }

  bool ok = false;
  if (for_vrt) {
    CPLXMLNode* tree = mosaic->SerializeToXML(CPLGetPath(out_path.c_str()));
    char* text = tree ? CPLSerializeXMLTree(tree) : nullptr;
    const std::string doc = text ? text : "";
    CPLFree(text);
    if (tree) CPLDestroyXMLNode(tree);
    FilePtr f = open_file(temp, "wb");
    ok = !doc.empty() && f && std::fwrite(doc.data(), 1, doc.size(), f.get()) == doc.size() &&
         close_file_checked(f);
  } else {
    GDALDatasetH ds = GDALDataset::ToHandle(mosaic.get());
    // (MBTiles tiles are laid on white one by one, as they are encoded.)
    const bool jpeg_tiles =
        options.tile_format == TileFormat::kJpeg &&
        (options.format == OutputFormat::kGpkg || options.format == OutputFormat::kKmz);
    std::unique_ptr<VRTDataset> white;
    if (jpeg_tiles) {
      white = on_white_ground(*mosaic, grid);
      ds = white ? GDALDataset::ToHandle(white.get()) : nullptr;
    }
    // The same dataset again, for a writer's worker thread; while the
    // mosaics, at some kilobytes a tile, stay within kCopiedTiles tiles.
    int made = 1;
    run.another_map = [&]() -> std::shared_ptr<GDALDataset> {
      if (size_t(++made) * plan.drawn() > kCopiedTiles) return nullptr;
      std::string ignored;
      std::shared_ptr<VRTDataset> copy =
          build_mosaic(plan, naming, {options.resampling, options.threads, true}, ignored);
      if (!copy || !jpeg_tiles) return copy;
      std::unique_ptr<VRTDataset> ground = on_white_ground(*copy, grid);
      if (!ground) return nullptr;
      // The ground holds its mosaic, which goes after it.
      return std::shared_ptr<GDALDataset>(ground.release(), [copy](GDALDataset* d) { delete d; });
    };
    if (ds == GDALDataset::ToHandle(mosaic.get())) {
      run.plan_map = ds;
      run.plan = &plan;
    }
    if (ds) {
      const int failures = g_gdal_failures;
      switch (options.format) {
        case OutputFormat::kCog: ok = write_cog(ds, temp, run, grid); break;
        case OutputFormat::kGpkg: ok = write_gpkg(ds, temp, run, grid); break;
        case OutputFormat::kMbtiles: ok = write_mbtiles(ds, temp, run, grid.tiles); break;
        case OutputFormat::kKmz: ok = write_kmz(ds, temp, run, grid); break;
        case OutputFormat::kPng:
        case OutputFormat::kJpeg: ok = write_picture(ds, temp, run, grid); break;
        case OutputFormat::kXyz: ok = write_xyz(ds, temp, run, plan, folder.tree); break;
        case OutputFormat::kVrt: break;
      }
      ok = ok && g_gdal_failures == failures;  // a tile that failed to read fails the run
    }
    run.another_map = nullptr;
    run.plan_map = nullptr;
    white.reset();  // it holds the mosaic
    mosaic.reset();
  }
  CPLSetConfigOption("CPL_TMPDIR", nullptr);
  if (ok) progress_bar(1, nullptr, &run.bar);       // some writers report no progress of their own
  std::vector<std::unique_ptr<PendingFile>> sides;  // a picture's world file, .prj, .aux.xml
  const bool picture =
      options.format == OutputFormat::kPng || options.format == OutputFormat::kJpeg;
  if (ok && picture && !open_picture_sides(out, run.picture_gt, sides)) ok = false;
  if (web) {
    if (ok && web_folder_commit(folder)) return plan.drawn() < plan.tiles.size() ? 1 : 0;
    pending_folder_discard(folder);
    if (run.refused) return 2;
    std::fprintf(stderr, "can't write %s %s\n", format_name(options.format),
                 display_name(out).c_str());
    return 1;
  }
  if (!ok || !pending_file_commit(pending)) {
    pending_file_discard(pending);
    for (auto& f : sides) pending_file_discard(*f);
    if (run.refused) return 2;
    std::fprintf(stderr, "can't write %s %s\n", format_name(options.format),
                 display_name(out).c_str());
    return 1;
  }
  for (auto& f : sides)
    if (!pending_file_commit(*f)) {
      std::fprintf(stderr, "can't write world file %s\n", display_name(f->target).c_str());
      return 1;
    }
  return plan.drawn() < plan.tiles.size() ? 1 : 0;  // written without the skipped tiles
}
