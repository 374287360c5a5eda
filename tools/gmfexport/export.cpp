#include "export.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "format_gmf.h"
#include "geotools.h"
#include "mosaic.h"
#include "output.h"
#include "tiles_from_mbtiles.h"
#include "web_folder.h"

namespace {

// GDAL's block cache: enough for a few rows of output blocks; the default
// (5% of memory) grows to gigabytes on a large map.
constexpr int64_t kCacheBytes = 128ll << 20;
constexpr int kPyramidTile = 256;  // tile size of KMZ, MBTiles and GeoPackage levels
const char* const kMem = "/vsimem/gmfexport";

// ---------------------------------------------------------------------------
// Messages and progress

// Counted on every thread: tiles are read and encoded on worker threads.
std::atomic<int> g_gdal_failures{0};

// GDAL's failures go to standard error as they happen; its warnings (file
// name extensions of temporary files and the like) are not the user's concern.
void CPL_STDCALL report_gdal_error(CPLErr level, CPLErrorNum, const char* message) {
  if (level < CE_Failure) return;
  // The MBTiles driver posts this while it creates a file, and then goes on
  // to write it whole.
  if (std::strstr(message, "in 'OGR_DS_ExecuteSQL'")) return;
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
// what it makes beside a file from its name (journals, overviews, the
// MBTiles driver's scratch database), and the KMZ driver makes a KMZ only
// for a name ending in .kmz. The MBTiles file has no extension: GDAL's SQLite
// driver, which puts the map's own zoom range and bounds into it, does not
// open a file named .mbtiles.
std::string scratch_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::kVrt: return "map.vrt";
    case OutputFormat::kCog: return "map.tif";
    case OutputFormat::kGpkg: return "map.gpkg";
    case OutputFormat::kMbtiles: return "map";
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

void clear_memory_files() { VSIRmdirRecursive(kMem); }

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

// The map written once as a plain tiled GeoTIFF beside the output, with its
// overviews: the COG and KMZ writers read the mosaic (and every level of
// the pyramid) from it, instead of reading the tiles once per pass or per
// level. It lies in the run's scratch folder, removed with it.
// @return the scratch file open for reading; null on failure.
GDALDatasetH scratch_with_overviews(GDALDatasetH map, const std::string& temp, Run& run,
                                    const MapGrid& grid, double share) {
  const std::string work = temp + ".work.tif";
  GDALDatasetH full = nullptr;
  if (!translate(map, work,
                 {"-of", "GTiff", "-co", "TILED=YES", "-co", "BLOCKXSIZE=256", "-co",
                  "BLOCKYSIZE=256", "-co", "BIGTIFF=IF_SAFER"},
                 run, &full, share * 0.6))
    return nullptr;
  const bool ok =
      build_overviews(full, overview_factors(grid.width, grid.height), run, share * 0.6, share);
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

// The zoom levels of an .mbtiles file: --zoom within what the map has (a
// finer zoom than its own only with --overzoom).
// @return false after a message naming --zoom.
bool mbtiles_zooms(GDALDatasetH map, Run& run, int& native, int& min_zoom, int& max_zoom) {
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

// JPEG keeps no transparency, and GDAL's MBTiles writer leaves black what
// no tile covers, at the edges of every zoom level. So the tiles are made
// as PNG, and each is then laid on white and stored as JPEG, as a .jpg
// picture is: every tile of `db` (the MBTiles file opened by GDAL's SQLite
// driver).
// @return false when a tile cannot be read, converted or stored.
bool mbtiles_tiles_to_jpeg(GDALDatasetH db, int quality) {
  std::vector<std::array<long long, 3>> keys;
  OGRLayerH all = GDALDatasetExecuteSQL(db, "SELECT zoom_level, tile_column, tile_row FROM tiles",
                                        nullptr, nullptr);
  if (!all) return false;
  for (OGRFeatureH f; (f = OGR_L_GetNextFeature(all)) != nullptr; OGR_F_Destroy(f))
    keys.push_back({OGR_F_GetFieldAsInteger64(f, 0), OGR_F_GetFieldAsInteger64(f, 1),
                    OGR_F_GetFieldAsInteger64(f, 2)});
  GDALDatasetReleaseResultSet(db, all);
  const std::string png = std::string(kMem) + "/tile.png", jpeg = std::string(kMem) + "/tile.jpg";
  const std::string quality_option = "QUALITY=" + std::to_string(quality);
  char* jpeg_options[] = {const_cast<char*>(quality_option.c_str()), nullptr};
  GDALDatasetStartTransaction(db, FALSE);
  for (const auto& [zoom, column, row] : keys) {
    const std::string where = " WHERE zoom_level = " + std::to_string(zoom) +
                              " AND tile_column = " + std::to_string(column) +
                              " AND tile_row = " + std::to_string(row);
    OGRLayerH one = GDALDatasetExecuteSQL(db, ("SELECT tile_data FROM tiles" + where).c_str(),
                                          nullptr, nullptr);
    OGRFeatureH f = one ? OGR_L_GetNextFeature(one) : nullptr;
    int size = 0;
    const GByte* bytes = f ? OGR_F_GetFieldAsBinary(f, 0, &size) : nullptr;
    const bool read =
        bytes && write_memory_file(png, std::string(reinterpret_cast<const char*>(bytes),
                                                    static_cast<size_t>(size)));
    if (f) OGR_F_Destroy(f);
    if (one) GDALDatasetReleaseResultSet(db, one);
    GDALDatasetH tile = read ? GDALOpen(png.c_str(), GA_ReadOnly) : nullptr;
    if (!tile) return false;
    const int w = GDALGetRasterXSize(tile), h = GDALGetRasterYSize(tile);
    const int bands = GDALGetRasterCount(tile);
    // Gray, gray + alpha, RGB or RGBA, read as RGBA.
    int map_bands[4] = {1, bands >= 3 ? 2 : 1, bands >= 3 ? 3 : 1,
                        bands == 2 || bands == 4 ? bands : 0};
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 255);
    bool ok = true;
    for (int b = 0; b < 4 && ok; ++b)
      if (map_bands[b])
        ok = GDALRasterIO(GDALGetRasterBand(tile, map_bands[b]), GF_Read, 0, 0, w, h,
                          rgba.data() + b, w, h, GDT_Byte, 4, 4 * w) == CE_None;
    GDALClose(tile);
    if (!ok) return false;
    for (size_t i = 0; i < rgba.size(); i += 4)
      for (int c = 0; c < 3; ++c)
        rgba[i + c] = static_cast<uint8_t>(
            (rgba[i + c] * rgba[i + 3] + 255 * (255 - rgba[i + 3]) + 127) / 255);
    GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", w, h, 3, GDT_Byte, nullptr);
    int rgb[3] = {1, 2, 3};
    GDALDatasetH out = mem && GDALDatasetRasterIO(mem, GF_Write, 0, 0, w, h, rgba.data(), w, h,
                                                  GDT_Byte, 3, rgb, 4, 4 * w, 1) == CE_None
                           ? GDALCreateCopy(GDALGetDriverByName("JPEG"), jpeg.c_str(), mem, FALSE,
                                            jpeg_options, nullptr, nullptr)
                           : nullptr;
    if (mem) GDALClose(mem);
    if (!out) return false;
    GDALClose(out);
    vsi_l_offset length = 0;
    GByte* data = VSIGetMemFileBuffer(jpeg.c_str(), &length, FALSE);
    if (!data) return false;
    static const char kHex[] = "0123456789ABCDEF";
    std::string sql = "UPDATE tiles SET tile_data = X'";
    sql.reserve(sql.size() + 2 * length + where.size() + 2);
    for (vsi_l_offset i = 0; i < length; ++i) {
      sql += kHex[data[i] >> 4];
      sql += kHex[data[i] & 15];
    }
    sql += "'" + where;
    const int failures = g_gdal_failures;
    GDALDatasetExecuteSQL(db, sql.c_str(), nullptr, nullptr);
    if (failures != g_gdal_failures) return false;
  }
  GDALDatasetExecuteSQL(db, "UPDATE metadata SET value = 'jpg' WHERE name = 'format'", nullptr,
                        nullptr);
  if (GDALDatasetCommitTransaction(db) != OGRERR_NONE) return false;
  // The PNG tiles' room, given back: the file is as small as a JPEG one.
  const int failures = g_gdal_failures;
  GDALDatasetExecuteSQL(db, "VACUUM", nullptr, nullptr);
  return failures == g_gdal_failures;
}

bool write_mbtiles(GDALDatasetH map, const std::string& temp, Run& run, const LonLatBox& box) {
  const ExportOptions& o = run.options;
  int native = 0, min_zoom = 0, max_zoom = 0;
  if (!mbtiles_zooms(map, run, native, min_zoom, max_zoom)) return false;
  GDALDatasetH source = map;
  if (max_zoom != native && !(source = scaled_map(map, max_zoom - native, run))) return false;
  // MBTiles holds one tile format for the whole file; every map has empty
  // corners at its edges, so "auto" keeps them transparent with PNG.
  // JPEG tiles are made as fast PNG and laid on white afterwards
  // (mbtiles_tiles_to_jpeg).
  const bool jpeg = o.tile_format == TileFormat::kJpeg;
  CreationOptions own = {{"TILE_FORMAT", jpeg ? "PNG" : tile_format_name(o.tile_format, false)},
                         {"ZLEVEL", jpeg ? "1" : "6"},
                         {"QUALITY", std::to_string(o.quality)},
                         {"RESAMPLING", gdal_resampling(o.resampling)},
                         {"NAME", run.name},
                         {"DESCRIPTION", o.description.empty() ? run.name : o.description},
                         {"BLOCKSIZE", std::to_string(o.tile_size)}};
  std::vector<std::string> args = {"-of", "MBTiles"};
  for (const std::string& a : co_args(with_user_options(own, o))) args.push_back(a);
  GDALDatasetH out = nullptr;
  const bool written = translate(source, temp, args, run, &out, 0.6);
  if (source != map) GDALClose(source);
  if (!written) return false;
  // Without a first zoom, levels go down to the one that shows the whole map.
  std::vector<int> factors;
  if (o.min_zoom < 0) {
    factors = overview_factors(GDALGetRasterXSize(out), GDALGetRasterYSize(out), o.tile_size);
    if (static_cast<int>(factors.size()) > max_zoom) factors.resize(max_zoom);
    min_zoom = max_zoom - static_cast<int>(factors.size());
  } else {
    for (int z = max_zoom - 1, k = 2; z >= min_zoom; --z, k *= 2) factors.push_back(k);
  }
  bool ok = build_overviews(out, factors, run, 0.6);
  GDALClose(out);
  if (!ok) return false;
  // The driver records zoom 0 as the lowest level and the bounds of its
  // tile-aligned grid, not of the map: write the levels made, the map's
  // own bounds, and the credit line.
  const char* const sqlite[] = {"SQLite", nullptr};
  GDALDatasetH db =
      GDALOpenEx(temp.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, sqlite, nullptr, nullptr);
  if (!db) return false;
  char bounds[200];
  std::snprintf(bounds, sizeof bounds, "%.10f,%.10f,%.10f,%.10f", std::max(box.west, -180.0),
                std::max(box.south, -85.0511287798), std::min(box.east, 180.0),
                std::min(box.north, 85.0511287798));
  std::vector<std::pair<const char*, std::string>> items = {{"minzoom", std::to_string(min_zoom)},
                                                            {"maxzoom", std::to_string(max_zoom)},
                                                            {"bounds", bounds}};
  if (!o.attribution.empty()) items.emplace_back("attribution", o.attribution);
  // GDAL 3.6 records WebP tiles as "png".
  if (o.tile_format == TileFormat::kWebp) items.emplace_back("format", "webp");
  const int failures = g_gdal_failures;
  for (const auto& [key, value] : items) {
    const std::string del = std::string("DELETE FROM metadata WHERE name = '") + key + "'";
    GDALDatasetExecuteSQL(db, del.c_str(), nullptr, nullptr);
    const std::string ins = std::string("INSERT INTO metadata (name, value) VALUES ('") + key +
                            "', " + sql_text(value) + ")";
    GDALDatasetExecuteSQL(db, ins.c_str(), nullptr, nullptr);
  }
  const bool converted = !jpeg || mbtiles_tiles_to_jpeg(db, run.options.quality);
  GDALClose(db);
  return converted && failures == g_gdal_failures;
}

// The super-overlay driver reads every level of its pyramid from its
// source: from the scratch GeoTIFF's overviews.
bool write_kmz(GDALDatasetH map, const std::string& temp, Run& run, const MapGrid& grid) {
  GDALDatasetH full = scratch_with_overviews(map, temp, run, grid, 0.6);
  GDALDriverH driver = GDALGetDriverByName("KMLSUPEROVERLAY");
  if (!full || !driver) {
    if (full) GDALClose(full);
    return false;
  }
  char** co = nullptr;
  co = CSLSetNameValue(co, "FORMAT", tile_format_name(run.options.tile_format, true));
  co = CSLSetNameValue(co, "NAME", run.name.c_str());
  const std::string description = description_text(run.options);
  if (!description.empty()) co = CSLSetNameValue(co, "DESCRIPTION", description.c_str());
  for (const auto& [key, value] : run.options.creation)
    co = CSLSetNameValue(co, key.c_str(), value.c_str());
  void* scaled = GDALCreateScaledProgress(0.6, 1, progress_bar, &run.bar);
  GDALDatasetH out =
      GDALCreateCopy(driver, temp.c_str(), full, FALSE, co, GDALScaledProgress, scaled);
  GDALDestroyScaledProgress(scaled);
  CSLDestroy(co);
  GDALClose(full);
  if (!out) return false;
  GDALClose(out);
  return true;
}

// The web tiles of `map`, each handed to `sink`: made by the MBTiles writer
// (zoom levels as for an .mbtiles file, PNG tiles) into `scratch` in the
// run's scratch folder, then read back, encoded as --tile-format asks and
// turned into the XYZ scheme.
bool web_tiles(GDALDatasetH map, Run& run, const LonLatBox& box, const std::string& scratch,
               const WebTileSink& sink) {
  ExportOptions png = run.options;
  png.tile_format = TileFormat::kPng;
  png.creation = {{"ZLEVEL", "1"}};  // read back at once
  Run inner{png, run.bar, run.name};
  const bool ok = write_mbtiles(map, scratch, inner, box);
  run.refused = inner.refused;
  return ok && mbtiles_to_web_tiles(scratch, run.options.tile_format, run.options.quality,
                                    run.options.threads, sink);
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
    const auto [lo_x, hi_x] = std::minmax({f.corners[0], f.corners[2], f.corners[4], f.corners[6]});
    const auto [lo_y, hi_y] = std::minmax({f.corners[1], f.corners[3], f.corners[5], f.corners[7]});
    // With --bounds, the outlines of the tiles inside the box.
    if (hi_x > box.west && lo_x < box.east && hi_y > box.south && lo_y < box.north)
      page.footprints.push_back(f);
  }
  return write_web_folder(tree, page, leaflet_folder(), [&](const WebTileSink& sink) {
    return web_tiles(map, run, box, scratch, sink);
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
  if (jpeg)
    for (size_t i = 0; i < rgba.size(); i += 4)
      for (int c = 0; c < 3; ++c)
        rgba[i + c] = static_cast<uint8_t>(
            (rgba[i + c] * rgba[i + 3] + 255 * (255 - rgba[i + 3]) + 127) / 255);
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
  ~GdalSession() {
    clear_memory_files();
    CPLSetErrorHandler(nullptr);
  }
};

}  // namespace

int export_map(const std::string& in, const std::string& out, const ExportOptions& options) {
  GmfMap map;
  if (!gmf_open(map, in)) return 1;
  GdalSession gdal;
  const bool for_vrt = options.format == OutputFormat::kVrt;
  const std::string gmf_path = absolute_path(in);

  Run run{options, {}, shown_map_name(in)};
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
    // (MBTiles tiles are laid on white one by one: mbtiles_tiles_to_jpeg.)
    const bool jpeg_tiles =
        options.tile_format == TileFormat::kJpeg &&
        (options.format == OutputFormat::kGpkg || options.format == OutputFormat::kKmz);
    std::unique_ptr<VRTDataset> white;
    if (jpeg_tiles) {
      white = on_white_ground(*mosaic, grid);
      ds = white ? GDALDataset::ToHandle(white.get()) : nullptr;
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
