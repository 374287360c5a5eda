#include "export.h"

#include <algorithm>
#include <array>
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
#include <gdal_utils.h>
#include <gdalwarper.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "format_gmf.h"
#include "geotools.h"
#include "georef.h"
#include "tile_image.h"

namespace {

// GDAL's block cache: enough for a few rows of output blocks; the default
// (5% of memory) grows to gigabytes on a large map.
constexpr int64_t kCacheBytes = 128ll << 20;
constexpr int kPyramidTile = 256;  // tile size of KMZ, MBTiles and GeoPackage levels
const char* const kMem = "/vsimem/gmfexport";

// ---------------------------------------------------------------------------
// Messages and progress

int g_gdal_failures = 0;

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

void tile_message(size_t index, const GmfTile& tile, const std::string& text) {
  std::fprintf(stderr, "tile %zu (%s): %s\n", index, display_name(utf16_to_utf8(tile.name)).c_str(), text.c_str());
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
// XML text

std::string xml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string geotransform_xml(const double gt[6]) {
  std::string s = "<GeoTransform>";
  for (int i = 0; i < 6; ++i) {
    if (i) s += ',';
    s += num(gt[i]);
  }
  return s + "</GeoTransform>";
}

// ---------------------------------------------------------------------------
// One tile as a small VRT dataset in its own colours: gray, gray + alpha,
// RGB or RGBA (palettes expanded), georeferenced by its fitted placement.

struct TileSource {
  std::string vrt;   // the VRT document
  std::string ref;   // what a source names: the document itself or a /vsimem/ file
  int width = 0, height = 0;
  int colours = 3;   // 1 (gray) or 3 (RGB)
  int alpha = 0;     // the alpha band, 0 when opaque
  int block_x = 0, block_y = 1;
  bool in_memory = false;  // reads a /vsimem/ copy of its image
};

std::string raw_band(int band, const char* interp, const std::string& path, int64_t offset,
                     int pixel_step, int64_t line_step) {
  return "<VRTRasterBand dataType=\"Byte\" band=\"" + std::to_string(band) +
         "\" subClass=\"VRTRawRasterBand\"><ColorInterp>" + interp +
         "</ColorInterp><SourceFilename relativetoVRT=\"0\">" + xml(path) +
         "</SourceFilename><ImageOffset>" + std::to_string(offset) + "</ImageOffset><PixelOffset>" +
         std::to_string(pixel_step) + "</PixelOffset><LineOffset>" + std::to_string(line_step) +
         "</LineOffset></VRTRasterBand>";
}

std::string source_properties(int w, int h, int bx, int by, const char* type = "Byte") {
  return "<SourceProperties RasterXSize=\"" + std::to_string(w) + "\" RasterYSize=\"" +
         std::to_string(h) + "\" DataType=\"" + type + "\" BlockXSize=\"" + std::to_string(bx) +
         "\" BlockYSize=\"" + std::to_string(by) + "\"/>";
}

// A band of the tile VRT that reads band `band` of `file` whole, optionally
// through its colour table (component 1 to 4) or scaled to 8 bits.
std::string tile_band(int out_band, const char* interp, const std::string& file, int band,
                      const std::string& props, int colour_component, double scale) {
  const bool complex = colour_component > 0 || scale != 1;
  std::string s = "<VRTRasterBand dataType=\"Byte\" band=\"" + std::to_string(out_band) +
                  "\"><ColorInterp>" + interp + "</ColorInterp>";
  s += complex ? "<ComplexSource>" : "<SimpleSource>";
  s += "<SourceFilename relativeToVRT=\"0\">" + xml(file) + "</SourceFilename><SourceBand>" +
       std::to_string(band) + "</SourceBand>" + props;
  if (scale != 1) s += "<ScaleOffset>0</ScaleOffset><ScaleRatio>" + num(scale) + "</ScaleRatio>";
  if (colour_component > 0)
    s += "<ColorTableComponent>" + std::to_string(colour_component) + "</ColorTableComponent>";
  s += complex ? "</ComplexSource>" : "</SimpleSource>";
  return s + "</VRTRasterBand>";
}

const char* const kRgba[4] = {"Red", "Green", "Blue", "Alpha"};

// The tile's VRT, from the raw pixel rows of an uncompressed BMP inside the GMF file.
void raw_bmp_source(const TileImage& image, const GmfTile& tile, const std::string& gmf_path,
                    const TilePlacement& place, TileSource& src) {
  const int64_t first_row = int64_t{tile.offset} + image.pixel_offset +
                            (image.top_down ? 0 : (image.height - 1) * image.stride);
  const int64_t line = image.top_down ? image.stride : -image.stride;
  src.width = static_cast<int>(image.width);
  src.height = static_cast<int>(image.height);
  src.block_x = src.width;
  const std::string head = "<VRTDataset rasterXSize=\"" + std::to_string(src.width) +
                           "\" rasterYSize=\"" + std::to_string(src.height) + "\">";
  src.vrt = head + geotransform_xml(place.gt);
  if (image.bits == 8) {
    // Palette: one raw band with the BMP's colour table, expanded to RGB.
    std::string indexed = head + raw_band(1, "Palette", gmf_path, first_row, 1, line);
    std::string table = "<ColorTable>";
    for (const auto& c : image.palette)
      table += "<Entry c1=\"" + std::to_string(c[0]) + "\" c2=\"" + std::to_string(c[1]) +
               "\" c3=\"" + std::to_string(c[2]) + "\" c4=\"255\"/>";
    table += "</ColorTable>";
    indexed.insert(indexed.rfind("</VRTRasterBand>"), table);
    indexed += "</VRTDataset>";
    const std::string props = source_properties(src.width, src.height, src.width, 1);
    for (int b = 0; b < 3; ++b) src.vrt += tile_band(b + 1, kRgba[b], indexed, 1, props, b + 1, 1);
  } else {
    const int step = static_cast<int>(image.bits / 8);
    for (int b = 0; b < 3; ++b)  // stored as blue, green, red
      src.vrt += raw_band(b + 1, kRgba[b], gmf_path, first_row + (2 - b), step, line);
  }
  src.vrt += "</VRTDataset>";
}

// The tile's VRT over an image that GDAL's drivers read: PNG, JPEG or a BMP
// the raw rows cannot describe. @return false with `why`.
bool driver_source(const std::string& file, const char* driver, const TilePlacement& place,
                   TileSource& src, std::string& why) {
  const char* const drivers[] = {driver, nullptr};
  const int failures = g_gdal_failures;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH ds = GDALOpenEx(file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers,
                               nullptr, nullptr);
  CPLPopErrorHandler();
  g_gdal_failures = failures;
  if (!ds) {
    why = std::string("GDAL's ") + driver + " driver cannot read the image";
    return false;
  }
  const int bands = GDALGetRasterCount(ds);
  src.width = GDALGetRasterXSize(ds);
  src.height = GDALGetRasterYSize(ds);
  GDALRasterBandH first = bands > 0 ? GDALGetRasterBand(ds, 1) : nullptr;
  const GDALDataType type = first ? GDALGetRasterDataType(first) : GDT_Unknown;
  if (!first || bands > 4 || (type != GDT_Byte && type != GDT_UInt16)) {
    GDALClose(ds);
    why = "image has no 8- or 16-bit gray or RGB bands";
    return false;
  }
  GDALGetBlockSize(first, &src.block_x, &src.block_y);
  const double scale = type == GDT_UInt16 ? 1.0 / 257 : 1.0;
  const std::string props = source_properties(src.width, src.height, src.block_x, src.block_y,
                                              GDALGetDataTypeName(type));
  src.vrt = "<VRTDataset rasterXSize=\"" + std::to_string(src.width) + "\" rasterYSize=\"" +
            std::to_string(src.height) + "\">" + geotransform_xml(place.gt);
  GDALColorTableH table = GDALGetRasterColorTable(first);
  if (bands == 1 && table) {
    bool opaque = true;
    for (int i = 0; i < GDALGetColorEntryCount(table); ++i)
      if (GDALGetColorEntry(table, i)->c4 != 255) opaque = false;
    src.colours = 3;
    src.alpha = opaque ? 0 : 4;
    for (int b = 0; b < (opaque ? 3 : 4); ++b)
      src.vrt += tile_band(b + 1, kRgba[b], file, 1, props, b + 1, 1);
  } else {
    src.colours = bands >= 3 ? 3 : 1;
    src.alpha = (bands == 2 || bands == 4) ? bands : 0;
    for (int b = 1; b <= bands; ++b) {
      const char* interp = b == src.alpha ? "Alpha" : src.colours == 1 ? "Gray" : kRgba[b - 1];
      src.vrt += tile_band(b, interp, file, b, props, 0, scale);
    }
  }
  src.vrt += "</VRTDataset>";
  GDALClose(ds);
  return true;
}

// ---------------------------------------------------------------------------
// The mosaic: one VRT over the map grid with an RGBA band each, every tile a
// source in table order (later tiles on top). A north-up tile is scaled into
// place; a turned tile goes through a small warped VRT covering its box.

struct Mosaic {
  std::string bands[4];
};

// A grid position within a millionth of a pixel of a whole pixel is that
// pixel: tiles on the grid then copy their pixels straight, without the
// resampling path that a fractional window takes (and "-0" becomes "0").
double snap(double v) {
  const double r = std::round(v);
  return std::fabs(v - r) < 1e-6 ? r + 0.0 : v;
}

std::string rect(const char* tag, double x, double y, double w, double h) {
  x = snap(x), y = snap(y), w = snap(w), h = snap(h);
  return "<" + std::string(tag) + " xOff=\"" + num(x) + "\" yOff=\"" + num(y) + "\" xSize=\"" +
         num(w) + "\" ySize=\"" + num(h) + "\"/>";
}

// Adds one tile's sources to every band. `file` is what the sources name;
// colours/alpha its bands; `masked`: composite through the source's alpha,
// so transparent parts leave the tiles below visible.
void add_sources(Mosaic& m, const std::string& file, const std::string& props, int colours,
                 int alpha, const std::string& src_rect, const std::string& dst_rect,
                 const std::string& resampling) {
  const bool masked = alpha != 0;
  const std::string resample =
      resampling == "nearest" ? "" : " resampling=\"" + xml(resampling) + "\"";
  const std::string name = "<SourceFilename relativeToVRT=\"0\">" + xml(file) + "</SourceFilename>";
  for (int b = 0; b < 4; ++b) {
    const int band = b == 3 ? 1 : colours == 1 ? 1 : b + 1;
    const bool constant = b == 3;  // the tile's own alpha only masks; coverage is 255
    const bool complex = masked || constant;
    std::string s = complex ? "<ComplexSource" : "<SimpleSource";
    s += resample + ">" + name + "<SourceBand>" + std::to_string(band) + "</SourceBand>" + props +
         src_rect + dst_rect;
    if (constant) s += "<ScaleOffset>255</ScaleOffset><ScaleRatio>0</ScaleRatio>";
    if (masked) s += "<UseMaskBand>true</UseMaskBand>";
    s += complex ? "</ComplexSource>" : "</SimpleSource>";
    m.bands[b] += s;
  }
}

GDALResampleAlg warp_resampling(const std::string& name) {
  if (name == "bilinear") return GRA_Bilinear;
  if (name == "cubic") return GRA_Cubic;
  if (name == "cubicspline") return GRA_CubicSpline;
  if (name == "lanczos") return GRA_Lanczos;
  if (name == "average") return GRA_Average;
  if (name == "mode") return GRA_Mode;
  return GRA_NearestNeighbour;
}

// A warped VRT that draws a turned tile onto the map grid window
// (x0, y0, w, h), with an alpha band of its own: its XML, and its block size.
bool warped_tile(const TileSource& src, const MapGrid& grid, int x0, int y0, int w, int h,
                 const ExportOptions& options, std::string& out, int& bx, int& by) {
  GDALDatasetH tile = GDALOpen(src.ref.c_str(), GA_ReadOnly);
  if (!tile) return false;
  double src_gt[6];
  GDALGetGeoTransform(tile, src_gt);
  double dst_gt[6] = {grid.gt[0] + x0 * grid.gt[1], grid.gt[1], 0,
                      grid.gt[3] + y0 * grid.gt[5], 0, grid.gt[5]};
  void* transform = GDALCreateGenImgProjTransformer3(nullptr, src_gt, nullptr, dst_gt);
  if (!transform) {
    GDALClose(tile);
    return false;
  }
  GDALWarpOptions* wo = GDALCreateWarpOptions();
  wo->hSrcDS = tile;
  wo->eResampleAlg = warp_resampling(options.resampling);
  wo->nBandCount = src.colours;
  wo->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int) * src.colours));
  wo->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int) * src.colours));
  for (int b = 0; b < src.colours; ++b) wo->panSrcBands[b] = wo->panDstBands[b] = b + 1;
  wo->nSrcAlphaBand = src.alpha;
  wo->nDstAlphaBand = src.colours + 1;
  wo->pfnTransformer = GDALGenImgProjTransform;
  wo->pTransformerArg = transform;
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", "0");
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "NUM_THREADS",
                                         std::to_string(options.threads).c_str());
  GDALDatasetH warped = GDALCreateWarpedVRT(tile, w, h, dst_gt, wo);
  GDALDestroyWarpOptions(wo);  // the warped VRT keeps its own copy and the transformer
  bool ok = warped != nullptr;
  if (ok) {
    GDALSetRasterColorInterpretation(GDALGetRasterBand(warped, src.colours + 1), GCI_AlphaBand);
    GDALGetBlockSize(GDALGetRasterBand(warped, 1), &bx, &by);
    char** doc = GDALGetMetadata(warped, "xml:VRT");
    ok = doc && doc[0];
    if (ok) out = doc[0];
    GDALClose(warped);
  } else {
    GDALDestroyGenImgProjTransformer(transform);
  }
  GDALClose(tile);
  return ok;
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
  if (lower.rfind("sqlite_", 0) == 0) table = "map_" + table;
  else if (lower.rfind("gpkg_", 0) == 0 || lower.rfind("rtree_", 0) == 0) table += "_map";
  return table;
}

void clear_memory_files() { VSIRmdirRecursive(kMem); }

bool write_memory_file(const std::string& path, const std::string& bytes) {
  VSILFILE* f = VSIFOpenL(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = VSIFWriteL(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return VSIFCloseL(f) == 0 && ok;
}

std::string absolute_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

const char* gdal_resampling(const std::string& name) {
  static std::string upper;
  upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.c_str();
}

// Overview factors 2, 4, 8, ...: a level is added while the one above it is
// larger than one pyramid tile, so the last level shows the whole map.
std::vector<int> overview_factors(long long width, long long height) {
  std::vector<int> f;
  for (long long k = 2; std::max(width, height) * 2 > kPyramidTile * k && k < (1ll << 30); k *= 2)
    f.push_back(static_cast<int>(k));
  return f;
}

// ---------------------------------------------------------------------------
// Writers. Each writes `temp` (the pending file's path) from the mosaic `map`.

struct Run {
  const ExportOptions& options;
  ProgressBar bar;
  std::string name;  // the map's name as shown in an output (shown_map_name)
};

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
  if (keep) *keep = out;
  else GDALClose(out);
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
  const CPLErr err = GDALBuildOverviews(ds, gdal_resampling(run.options.overview_resampling),
                                        static_cast<int>(factors.size()),
                                        const_cast<int*>(factors.data()), 0, nullptr,
                                        GDALScaledProgress, scaled);
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
  GDALDestroyScaledProgress(scaled);
  return err == CE_None;
}

const char* tile_format_name(TileFormat f, bool has_auto) {
  if (f == TileFormat::kJpeg) return "JPEG";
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
  const std::string threads = "NUM_THREADS=" + std::to_string(run.options.threads);
  char* co[] = {const_cast<char*>("COMPRESS=DEFLATE"), const_cast<char*>("BLOCKSIZE=512"),
                const_cast<char*>("BIGTIFF=IF_SAFER"), const_cast<char*>("OVERVIEWS=AUTO"),
                const_cast<char*>(threads.c_str()), nullptr};
  GDALDatasetH out = GDALCreateCopy(GDALGetDriverByName("COG"), temp.c_str(), full, FALSE, co,
                                    GDALScaledProgress, scaled);
  GDALDestroyScaledProgress(scaled);
  GDALClose(full);
  if (!out) return false;
  GDALClose(out);
  return true;
}

bool write_gpkg(GDALDatasetH map, const std::string& temp, Run& run, const MapGrid& grid) {
  GDALDatasetH out = nullptr;
  if (!translate(map, temp,
                 {"-of", "GPKG", "-co",
                  std::string("TILE_FORMAT=") + tile_format_name(run.options.tile_format, true),
                  "-co", "QUALITY=" + std::to_string(run.options.quality), "-co",
                  "RASTER_TABLE=" + table_name(run.name), "-co", "RASTER_IDENTIFIER=" + run.name},
                 run, &out, 0.6))
    return false;
  const bool ok = build_overviews(out, overview_factors(grid.width, grid.height), run, 0.6);
  GDALClose(out);
  return ok;
}

// Web Mercator zoom of a pixel size in metres (tiles of 256 pixels).
int zoom_of(double metres) {
  return static_cast<int>(std::lround(std::log2(2 * 20037508.342789244 / 256 / metres)));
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
    const std::string where = " WHERE zoom_level = " + std::to_string(zoom) + " AND tile_column = " +
                              std::to_string(column) + " AND tile_row = " + std::to_string(row);
    OGRLayerH one = GDALDatasetExecuteSQL(db, ("SELECT tile_data FROM tiles" + where).c_str(),
                                          nullptr, nullptr);
    OGRFeatureH f = one ? OGR_L_GetNextFeature(one) : nullptr;
    int size = 0;
    const GByte* bytes = f ? OGR_F_GetFieldAsBinary(f, 0, &size) : nullptr;
    const bool read = bytes && write_memory_file(png, std::string(reinterpret_cast<const char*>(bytes),
                                                                   static_cast<size_t>(size)));
    if (f) OGR_F_Destroy(f);
    if (one) GDALDatasetReleaseResultSet(db, one);
    GDALDatasetH tile = read ? GDALOpen(png.c_str(), GA_ReadOnly) : nullptr;
    if (!tile) return false;
    const int w = GDALGetRasterXSize(tile), h = GDALGetRasterYSize(tile);
    const int bands = GDALGetRasterCount(tile);
    // Gray, gray + alpha, RGB or RGBA, read as RGBA.
    int map_bands[4] = {1, bands >= 3 ? 2 : 1, bands >= 3 ? 3 : 1, bands == 2 || bands == 4 ? bands : 0};
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 255);
    bool ok = true;
    for (int b = 0; b < 4 && ok; ++b)
      if (map_bands[b])
        ok = GDALRasterIO(GDALGetRasterBand(tile, map_bands[b]), GF_Read, 0, 0, w, h, rgba.data() + b, w,
                          h, GDT_Byte, 4, 4 * w) == CE_None;
    GDALClose(tile);
    if (!ok) return false;
    for (size_t i = 0; i < rgba.size(); i += 4)
      for (int c = 0; c < 3; ++c)
        rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * rgba[i + 3] + 255 * (255 - rgba[i + 3]) + 127) / 255);
    GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", w, h, 3, GDT_Byte, nullptr);
    int rgb[3] = {1, 2, 3};
    GDALDatasetH out = mem && GDALDatasetRasterIO(mem, GF_Write, 0, 0, w, h, rgba.data(), w, h, GDT_Byte, 3,
                                                  rgb, 4, 4 * w, 1) == CE_None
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
  GDALDatasetExecuteSQL(db, "UPDATE metadata SET value = 'jpg' WHERE name = 'format'", nullptr, nullptr);
  if (GDALDatasetCommitTransaction(db) != OGRERR_NONE) return false;
  // The PNG tiles' room, given back: the file is as small as a JPEG one.
  const int failures = g_gdal_failures;
  GDALDatasetExecuteSQL(db, "VACUUM", nullptr, nullptr);
  return failures == g_gdal_failures;
}

bool write_mbtiles(GDALDatasetH map, const std::string& temp, Run& run, const LonLatBox& box) {
  // MBTiles holds one tile format for the whole file; every map has empty
  // corners at its edges, so "auto" keeps them transparent with PNG.
  const bool jpeg = run.options.tile_format == TileFormat::kJpeg;
  GDALDatasetH out = nullptr;
  if (!translate(map, temp,
                 {"-of", "MBTiles", "-co",
                  std::string("TILE_FORMAT=") + (jpeg ? "PNG" : tile_format_name(run.options.tile_format, false)),
                  "-co", jpeg ? "ZLEVEL=1" : "ZLEVEL=6",
                  "-co", "QUALITY=" + std::to_string(run.options.quality), "-co",
                  std::string("RESAMPLING=") + gdal_resampling(run.options.resampling), "-co",
                  "NAME=" + run.name, "-co", "DESCRIPTION=" + run.name},
                 run, &out, 0.6))
    return false;
  double gt[6];
  GDALGetGeoTransform(out, gt);
  const long long w = GDALGetRasterXSize(out), h = GDALGetRasterYSize(out);
  const int max_zoom = zoom_of(gt[1]);
  const std::vector<int> factors = overview_factors(w, h);
  bool ok = build_overviews(out, factors, run, 0.6);
  GDALClose(out);
  if (!ok) return false;
  // The driver records zoom 0 as the lowest level and the bounds of its
  // tile-aligned grid, not of the map: write the levels made and the map's
  // own bounds.
  const int min_zoom = max_zoom - static_cast<int>(factors.size());
  const char* const sqlite[] = {"SQLite", nullptr};
  GDALDatasetH db = GDALOpenEx(temp.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, sqlite, nullptr,
                               nullptr);
  if (!db) return false;
  char bounds[200];
  std::snprintf(bounds, sizeof bounds, "%.10f,%.10f,%.10f,%.10f", std::max(box.west, -180.0),
                std::max(box.south, -85.0511287798), std::min(box.east, 180.0),
                std::min(box.north, 85.0511287798));
  const std::pair<const char*, std::string> items[] = {{"minzoom", std::to_string(min_zoom)},
                                                      {"maxzoom", std::to_string(max_zoom)},
                                                      {"bounds", bounds}};
  for (const auto& [key, value] : items) {
    const std::string sql = std::string("UPDATE metadata SET value = '") + value +
                            "' WHERE name = '" + key + "'";
    GDALDatasetExecuteSQL(db, sql.c_str(), nullptr, nullptr);
  }
  const int failures = g_gdal_failures;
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
  void* scaled = GDALCreateScaledProgress(0.6, 1, progress_bar, &run.bar);
  GDALDatasetH out = GDALCreateCopy(driver, temp.c_str(), full, FALSE, co, GDALScaledProgress,
                                    scaled);
  GDALDestroyScaledProgress(scaled);
  CSLDestroy(co);
  GDALClose(full);
  if (!out) return false;
  GDALClose(out);
  return true;
}

// A picture of the whole map: read once at the picture's size with the
// overview resampling, then written by the PNG or JPEG driver. JPEG has no
// transparency: empty areas become white there.
bool write_picture(GDALDatasetH map, const std::string& temp, Run& run, const MapGrid& grid) {
  const double scale = static_cast<double>(run.options.size) /
                       static_cast<double>(std::max(grid.width, grid.height));
  const int w = std::max(1, static_cast<int>(std::lround(grid.width * std::min(scale, 1.0))));
  const int h = std::max(1, static_cast<int>(std::lround(grid.height * std::min(scale, 1.0))));
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  const std::string r = run.options.overview_resampling;
  extra.eResampleAlg = r == "nearest"   ? GRIORA_NearestNeighbour
                       : r == "bilinear" ? GRIORA_Bilinear
                       : r == "cubic"    ? GRIORA_Cubic
                       : r == "cubicspline" ? GRIORA_CubicSpline
                       : r == "lanczos"  ? GRIORA_Lanczos
                       : r == "mode"     ? GRIORA_Mode
                                         : GRIORA_Average;
  extra.pfnProgress = progress_bar;
  extra.pProgressData = &run.bar;
  int bands[4] = {1, 2, 3, 4};
  if (GDALDatasetRasterIOEx(map, GF_Read, 0, 0, static_cast<int>(grid.width),
                            static_cast<int>(grid.height), rgba.data(), w, h, GDT_Byte, 4, bands,
                            4, 4 * w, 1, &extra) != CE_None)
    return false;
  const bool jpeg = run.options.format == OutputFormat::kJpeg;
  if (jpeg)
    for (size_t i = 0; i < rgba.size(); i += 4)
      for (int c = 0; c < 3; ++c)
        rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * rgba[i + 3] + 255 * (255 - rgba[i + 3]) + 127) / 255);
  GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", w, h, jpeg ? 3 : 4, GDT_Byte,
                                nullptr);
  if (!mem) return false;
  bool ok = GDALDatasetRasterIO(mem, GF_Write, 0, 0, w, h, rgba.data(), w, h, GDT_Byte,
                                jpeg ? 3 : 4, bands, 4, 4 * w, 1) == CE_None;
  if (!jpeg)
    GDALSetRasterColorInterpretation(GDALGetRasterBand(mem, 4), GCI_AlphaBand);
  char** co = nullptr;
  if (jpeg) co = CSLSetNameValue(co, "QUALITY", std::to_string(run.options.quality).c_str());
  if (ok) {
    GDALDatasetH out = GDALCreateCopy(GDALGetDriverByName(jpeg ? "JPEG" : "PNG"), temp.c_str(),
                                      mem, FALSE, co, nullptr, nullptr);
    ok = out != nullptr;
    if (out) GDALClose(out);
  }
  CSLDestroy(co);
  GDALClose(mem);
  return ok;
}

std::string wgs84_wkt() {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 4326);
  char* wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  std::string s = wkt ? wkt : "";
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  return s;
}

// The map over a white ground, for tiles written as JPEG, which keep no
// transparency: where the map's rectangle has no tile they are white, as a
// .jpg picture is, not black. The ground is opaque: the MBTiles driver's
// warper would drop transparent pixels, leaving them black. `master` is the
// map's VRT in memory.
// @return the dataset; null on failure.
GDALDatasetH on_white_ground(const std::string& master, const MapGrid& grid) {
  const std::string white = std::string(kMem) + "/white.tif";
  GDALDatasetH one = GDALCreate(GDALGetDriverByName("GTiff"), white.c_str(), 1, 1, 1, GDT_Byte,
                                nullptr);
  if (!one) return nullptr;
  const bool filled = GDALFillRaster(GDALGetRasterBand(one, 1), 255, 0) == CE_None;
  GDALClose(one);
  if (!filled) return nullptr;
  const double w = static_cast<double>(grid.width), h = static_cast<double>(grid.height);
  const std::string whole = rect("DstRect", 0, 0, w, h), map_rect = rect("SrcRect", 0, 0, w, h);
  std::string doc = "<VRTDataset rasterXSize=\"" + std::to_string(grid.width) +
                    "\" rasterYSize=\"" + std::to_string(grid.height) + "\">" + "<SRS dataAxisToSRSAxisMapping=\"2,1\">" + xml(wgs84_wkt()) + "</SRS>" +
                    geotransform_xml(grid.gt);
  const std::string map_file = "<SourceFilename relativeToVRT=\"0\">" + master + "</SourceFilename>";
  for (int b = 1; b <= 4; ++b) {
    doc += "<VRTRasterBand dataType=\"Byte\" band=\"" + std::to_string(b) + "\"><ColorInterp>" +
           kRgba[b - 1] + "</ColorInterp>";
    doc += "<SimpleSource><SourceFilename relativeToVRT=\"0\">" + white +
             "</SourceFilename><SourceBand>1</SourceBand>" + rect("SrcRect", 0, 0, 1, 1) + whole +
             "</SimpleSource>";
    if (b < 4) {
      doc += "<ComplexSource>";
      doc += map_file;
      doc += "<SourceBand>" + std::to_string(b) + "</SourceBand>";
      doc += map_rect;
      doc += whole;
      doc += "<UseMaskBand>true</UseMaskBand></ComplexSource>";
    }
    doc += "</VRTRasterBand>";
  }
  doc += "</VRTDataset>";
  const std::string path = std::string(kMem) + "/white.vrt";
  return write_memory_file(path, doc) ? GDALOpen(path.c_str(), GA_ReadOnly) : nullptr;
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
  run.bar.shown = !options.quiet && isatty(STDERR_FILENO);

  // Refuse a target that cannot be written before any work is done. GDAL
  // writes these formats with seeks and rewrites: a FIFO or a device cannot
  // take them, and is never replaced.
  const auto refuse_special = [&] {
    std::fprintf(stderr, "can't write %s to %s: it is no regular file, and GDAL writes %s only "
                         "into one\n", format_name(options.format), out.c_str(),
                 format_name(options.format));
    return 1;
  };
  struct stat target;
  if (stat(out.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode))
    return refuse_special();
  if (output_is_input(out, in)) return 1;
  // GDAL writes the output, and every file it makes on the way, in a
  // private folder beside the target, named so that no folder above it
  // (maps.zip/, old.kmz.d/) is taken for an archive; the folder goes with
  // everything in it on every way out.
  PendingFile pending;
  if (!pending_file_open_scratch(pending, out, scratch_name(options.format))) {
    std::fprintf(stderr, "can't open output file %s\n", display_name(out).c_str());
    return 1;
  }
  if (pending.temp_path.empty()) {  // a FIFO or device the output layer would write directly
    pending_file_discard(pending);
    return refuse_special();
  }
  const std::string temp = pending_scratch_path(pending, scratch_name(options.format));
  std::string scratch_folder = pending_scratch_path(pending, "");
  scratch_folder.pop_back();
  CPLSetConfigOption("CPL_TMPDIR", scratch_folder.c_str());

  // Place and describe every tile.
  std::vector<size_t> index;
  std::vector<TilePlacement> placements;
  std::vector<std::pair<double, double>> sizes;
  std::vector<TileSource> sources;
  std::string head;
  for (size_t i = 0; i < map.tiles.size(); ++i) {
    const GmfTile& tile = map.tiles[i];
    TilePlacement place;
    std::string why;
    if (!fit_tile_placement(tile, place, why)) {
      tile_message(i, tile, why + ", skipped");
      continue;
    }
    head.assign(std::min<uint32_t>(tile.size, 2048), '\0');
    if (!read_block_at(map.file.get(), head.data(), head.size(), tile.offset)) {
      tile_message(i, tile, "image bytes cannot be read, skipped");
      continue;
    }
    const TileImage image = sniff_tile_image(head, tile.size);
    TileSource src;
    bool ok = true;
    const std::string in_place = "/vsisubfile/" + std::to_string(tile.offset) + "_" +
                                 std::to_string(tile.size) + "," + gmf_path;
    switch (image.kind) {
      case ImageKind::kBmpRaw:
        raw_bmp_source(image, tile, gmf_path, place, src);
        break;
      case ImageKind::kPng:
        ok = driver_source(in_place, "PNG", place, src, why);
        break;
      case ImageKind::kJpeg:
        ok = driver_source(in_place, "JPEG", place, src, why);
        break;
      case ImageKind::kBmpDriver:
        if (image.header_size > 40) {
          // GDAL's BMP driver takes only the 40-byte header: read a copy with one.
          std::string bytes(tile.size, '\0');
          std::string copy;
          if (read_block_at(map.file.get(), bytes.data(), bytes.size(), tile.offset))
            copy = bmp_with_short_header(bytes);
          const std::string mem = std::string(kMem) + "/bmp" + std::to_string(i) + ".bmp";
          if (for_vrt) {
            why = "a .vrt cannot read this BMP in place (its header is longer than 40 bytes)";
            ok = false;
          } else if (copy.empty() || !write_memory_file(mem, copy)) {
            why = "BMP header cannot be read";
            ok = false;
          } else {
            ok = driver_source(mem, "BMP", place, src, why);
            src.in_memory = true;
          }
        } else {
          ok = driver_source(in_place, "BMP", place, src, why);
        }
        break;
      case ImageKind::kUnknown:
        why = image.why;
        ok = false;
        break;
    }
    if (!ok) {
      tile_message(i, tile, why + ", skipped");
      continue;
    }
    if (tile.width != uint32_t(src.width) || tile.height != uint32_t(src.height))
      tile_message(i, tile,
                   "image is " + std::to_string(src.width) + " x " + std::to_string(src.height) +
                       " pixels, not " + std::to_string(tile.width) + " x " +
                       std::to_string(tile.height) + " as the directory says; its own size is used");
    index.push_back(i);
    placements.push_back(place);
    sizes.emplace_back(src.width, src.height);
    sources.push_back(std::move(src));
  }

  const bool unwrapped = unwrap_antimeridian(placements, sizes);
  MapGrid grid;
  std::string why;
  if (!make_map_grid(placements, sizes, grid, why)) {
    std::fprintf(stderr, "%s: %s\n", in.c_str(), why.c_str());
    return 1;
  }
  const bool crosses = unwrapped || grid.box.east > 180 || grid.box.west < -180;
  if (crosses && (options.format == OutputFormat::kMbtiles || options.format == OutputFormat::kKmz)) {
    std::fprintf(stderr,
                 "%s: the map crosses the 180-degree meridian (%.6f to %.6f east), which %s "
                 "cannot hold; write .tif, .gpkg, .vrt or a picture instead\n",
                 in.c_str(), grid.box.west, grid.box.east, format_name(options.format));
    return 1;
  }

  // The mosaic.
  Mosaic mosaic;
  for (size_t k = 0; k < sources.size(); ++k) {
    TileSource& src = sources[k];
    if (unwrapped) {  // the tile moved east: its VRT carries the new origin
      const std::string old_gt = src.vrt.substr(src.vrt.find("<GeoTransform>"),
                                                src.vrt.find("</GeoTransform>") + 15 -
                                                    src.vrt.find("<GeoTransform>"));
      src.vrt.replace(src.vrt.find(old_gt), old_gt.size(), geotransform_xml(placements[k].gt));
    }
    if (for_vrt) {
      src.ref = src.vrt;
    } else {
      src.ref = std::string(kMem) + "/tile" + std::to_string(index[k]) + ".vrt";
      if (!write_memory_file(src.ref, src.vrt)) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
      }
    }
    const double* gt = placements[k].gt;
    if (!placements[k].turned) {
      const double x = (gt[0] - grid.gt[0]) / grid.gt[1], y = (gt[3] - grid.gt[3]) / grid.gt[5];
      add_sources(mosaic, src.ref,
                  source_properties(src.width, src.height, src.width, src.block_y),
                  src.colours, src.alpha, rect("SrcRect", 0, 0, src.width, src.height),
                  rect("DstRect", x, y, src.width * gt[1] / grid.gt[1],
                       src.height * gt[5] / grid.gt[5]),
                  options.resampling);
      continue;
    }
    const LonLatBox b = placement_box(gt, src.width, src.height);
    const long long x0 = std::max(0ll, static_cast<long long>(
                                           std::floor((b.west - grid.gt[0]) / grid.gt[1])));
    const long long y0 = std::max(0ll, static_cast<long long>(
                                           std::floor((b.north - grid.gt[3]) / grid.gt[5])));
    const long long x1 = std::min(grid.width, static_cast<long long>(std::ceil(
                                                  (b.east - grid.gt[0]) / grid.gt[1])));
    const long long y1 = std::min(grid.height, static_cast<long long>(std::ceil(
                                                   (b.south - grid.gt[3]) / grid.gt[5])));
    std::string warped;
    int bx = 0, by = 0;
    if (x1 <= x0 || y1 <= y0 ||
        !warped_tile(src, grid, static_cast<int>(x0), static_cast<int>(y0),
                     static_cast<int>(x1 - x0), static_cast<int>(y1 - y0), options, warped, bx,
                     by)) {
      tile_message(index[k], map.tiles[index[k]], "cannot be warped onto the map, skipped");
      continue;
    }
    std::string ref = warped;
    if (!for_vrt) {
      ref = std::string(kMem) + "/warp" + std::to_string(index[k]) + ".vrt";
      if (!write_memory_file(ref, warped)) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
      }
    }
    const int w = static_cast<int>(x1 - x0), h = static_cast<int>(y1 - y0);
    add_sources(mosaic, ref, source_properties(w, h, bx, by), src.colours, src.colours + 1,
                rect("SrcRect", 0, 0, w, h), rect("DstRect", double(x0), double(y0), w, h),
                "nearest");
  }

  std::string doc = "<VRTDataset rasterXSize=\"" + std::to_string(grid.width) +
                    "\" rasterYSize=\"" + std::to_string(grid.height) + "\">\n";
  doc += "  <SRS dataAxisToSRSAxisMapping=\"2,1\">" + xml(wgs84_wkt()) + "</SRS>\n";
  doc += "  " + geotransform_xml(grid.gt) + "\n";
  for (int b = 0; b < 4; ++b)
    doc += "  <VRTRasterBand dataType=\"Byte\" band=\"" + std::to_string(b + 1) +
           "\">\n    <ColorInterp>" + kRgba[b] + "</ColorInterp>\n    " + mosaic.bands[b] +
           "\n  </VRTRasterBand>\n";
  doc += "</VRTDataset>\n";

  bool ok = false;
  if (for_vrt) {
    FilePtr f = open_file(temp, "wb");
    ok = f && std::fwrite(doc.data(), 1, doc.size(), f.get()) == doc.size() &&
         close_file_checked(f);
  } else {
    const std::string master = std::string(kMem) + "/map.vrt";
    GDALDatasetH ds = write_memory_file(master, doc) ? GDALOpen(master.c_str(), GA_ReadOnly)
                                                     : nullptr;
    // (MBTiles tiles are laid on white one by one: mbtiles_tiles_to_jpeg.)
    const bool jpeg_tiles = options.tile_format == TileFormat::kJpeg &&
                            (options.format == OutputFormat::kGpkg ||
                             options.format == OutputFormat::kKmz);
    if (ds && jpeg_tiles) {
      GDALClose(ds);
      ds = on_white_ground(master, grid);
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
        case OutputFormat::kVrt: break;
      }
      ok = ok && g_gdal_failures == failures;  // a tile that failed to read fails the run
      GDALClose(ds);
    }
  }
  CPLSetConfigOption("CPL_TMPDIR", nullptr);
  if (ok) progress_bar(1, nullptr, &run.bar);  // some writers report no progress of their own
  if (!ok || !pending_file_commit(pending)) {
    pending_file_discard(pending);
    std::fprintf(stderr, "can't write %s %s\n", format_name(options.format), out.c_str());
    return 1;
  }
  return 0;
}
