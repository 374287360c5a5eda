#include "import.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_srs_api.h>

#include "format_gmf.h"
#include "georef.h"
#include "geotools.h"
#include "mosaic.h"
#include "output.h"

namespace {

// GDAL's block cache: a few rows of source blocks; the default (5% of
// memory) would grow to gigabytes on a large source.
constexpr int64_t kCacheBytes = 128ll << 20;
// The most one read window of the source may take in memory.
constexpr int64_t kWindowBytes = 64ll << 20;
const char* const kMem = "/vsimem/gmfimport";

// ---------------------------------------------------------------------------
// GDAL's messages, and the session

int g_gdal_failures = 0;

void CPL_STDCALL report_gdal_error(CPLErr level, CPLErrorNum, const char* message) {
  if (level < CE_Failure) return;
  ++g_gdal_failures;
  std::fprintf(stderr, "GDAL: %s\n", message);
}

struct GdalSession {
  GdalSession() {
    GDALAllRegister();
    if (!CPLGetConfigOption("GDAL_CACHEMAX", nullptr)) GDALSetCacheMax64(kCacheBytes);
    CPLSetErrorHandler(report_gdal_error);
  }
  ~GdalSession() {
    char** files = VSIReadDir(kMem);
    for (char** f = files; f && *f; ++f) VSIUnlink((std::string(kMem) + "/" + *f).c_str());
    CSLDestroy(files);
    CPLSetErrorHandler(nullptr);
  }
};

struct DatasetCloser {
  void operator()(void* ds) const { GDALClose(static_cast<GDALDatasetH>(ds)); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

struct SrsReleaser {
  void operator()(void* srs) const { OSRRelease(static_cast<OGRSpatialReferenceH>(srs)); }
};
using Srs = std::unique_ptr<void, SrsReleaser>;

struct TransformDestroyer {
  void operator()(void* ct) const {
    OCTDestroyCoordinateTransformation(static_cast<OGRCoordinateTransformationH>(ct));
  }
};
using Transform = std::unique_ptr<void, TransformDestroyer>;

// ---------------------------------------------------------------------------
// Progress

// One line on a terminal, redrawn: "NN% [====    ] DONE/TOTAL tiles WHAT".
// The first pass (which tiles show anything, on transparent sources) has a
// line of its own.
struct Progress {
  bool shown = false;
  int percent = -1;
  void show(size_t done, size_t total, const char* what) {
    if (!shown || total == 0) return;
    const int now = static_cast<int>(done * 100 / total);
    if (now == percent && done != total) return;
    percent = done == total ? -1 : now;
    std::fprintf(stderr, "\r%3d%% [%-40s] %zu/%zu tiles %s", now,
                 std::string(now * 40 / 100, '=').c_str(), done, total, what);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
  }
};

// ---------------------------------------------------------------------------
// What is read from the source, and how it becomes tile pixels

struct Source {
  GDALDatasetH ds = nullptr;
  int width = 0, height = 0;
  double gt[6] = {};
  std::vector<int> bands;             // colour bands read: 1 (gray or palette) or 3
  bool palette = false;               // bands[0] holds palette indices
  std::vector<GDALColorEntry> table;  // the palette as read
  bool masked = false;                // the mask band of bands[0] is read
  bool transparent_entries = false;   // some palette entry is not opaque
  bool scaled = false;                // values other than bytes, scaled to 0..255
  double low = 0, high = 255;         // the scaled range
};

// The tiles' image layout.
struct Layout {
  int colours = 3;                    // 1 (gray or palette) or 3
  bool palette = false;               // stored with a palette (BMP, PNG)
  bool alpha = false;                 // PNG: an alpha band
  bool composite = false;             // transparency onto the background
  bool expand_palette = false;        // palette indices become RGB
  std::vector<GDALColorEntry> table;  // the palette written (BMP, PNG) or expanded
};

bool is_gray(const unsigned char bg[3]) { return bg[0] == bg[1] && bg[1] == bg[2]; }

// One tile's place in the source: its window.
struct TileSpan {
  int64_t start;
  int length;
};

// Cuts [start, start + length) into spans of `tile` pixels; the last may be
// smaller. A last span of one pixel joins the span before it, since a tile's
// corner points must lie on two different columns and rows.
std::vector<TileSpan> cut(int64_t start, int64_t length, int tile) {
  std::vector<TileSpan> spans;
  for (int64_t at = 0; at < length; at += tile)
    spans.push_back({start + at, static_cast<int>(std::min<int64_t>(tile, length - at))});
  if (spans.size() > 1 && spans.back().length == 1) {
    spans.pop_back();
    ++spans.back().length;
  }
  return spans;
}

const char* extension(TileImageFormat f) {
  return f == TileImageFormat::kBmp ? ".bmp" : f == TileImageFormat::kPng ? ".png" : ".jpg";
}

// The exact size of a BMP tile as GDAL's BMP driver writes it: 14-byte file
// header, 40-byte info header, 256 palette entries for 8 bits, rows padded
// to 4 bytes.
uint64_t bmp_size(int w, int h, int colours) {
  const uint64_t stride = (uint64_t(w) * colours + 3) / 4 * 4;
  return 54 + (colours == 1 ? 1024 : 0) + stride * h;
}

// A size no PNG or JPEG tile of this layout exceeds: stored deflate blocks
// with a filter byte per row, or six bytes per pixel of colour JPEG (two of
// gray), with headers, on whole 8 x 8 blocks: no less than a JPEG codec allows
// for its worst case.
uint64_t worst_size(int w, int h, int bands, TileImageFormat f) {
  if (f == TileImageFormat::kPng) {
    const uint64_t raw = (uint64_t(w) * bands + 1) * h;
    return raw + raw / 1000 + 5 * (raw / 16383 + 1) + 4096;
  }
  return (uint64_t(w + 7) / 8 * 8) * (uint64_t(h + 7) / 8 * 8) * (bands == 1 ? 2 : 6) + 4096;
}

// Whether the corner calibration can use four corners: each in its own
// quadrant around their mean, pixels in map order (north-up within 45
// degrees). The readers refuse a tile turned further.
bool corners_usable(const CalPoint c[4]) {
  const double lon = (c[0].lon + c[1].lon + c[2].lon + c[3].lon) / 4;
  const double lat = (c[0].lat + c[1].lat + c[2].lat + c[3].lat) / 4;
  for (const CalPoint& p : {c[0], c[1], c[2], c[3]})
    if (!std::isfinite(p.lon) || !std::isfinite(p.lat) || p.lat > 90 || p.lat < -90) return false;
  return c[kNorthWest].lon < lon && c[kNorthWest].lat > lat && c[kNorthEast].lon > lon &&
         c[kNorthEast].lat > lat && c[kSouthWest].lon < lon && c[kSouthWest].lat < lat &&
         c[kSouthEast].lon > lon && c[kSouthEast].lat < lat;
}

// ---------------------------------------------------------------------------
// Reading windows

// A window of the source: colour bytes (pixel-interleaved, `colours` per
// pixel), indices for a palette, and the mask (255 opaque ... 0 none).
struct Window {
  int x0 = 0, y0 = 0, w = 0, h = 0;
  std::vector<unsigned char> pixels;
  std::vector<unsigned char> mask;
  std::vector<float> wide;  // scaled sources: the values before scaling
};

bool read_window(const Source& src, Window& win, bool colour, bool mask) {
  const size_t n = size_t(win.w) * win.h;
  const int count = static_cast<int>(src.bands.size());
  bool ok = true;
  if (colour) {
    win.pixels.resize(n * count);
    std::vector<int> bands = src.bands;
    if (src.scaled) {
      win.wide.resize(n * count);
      ok = GDALDatasetRasterIO(src.ds, GF_Read, win.x0, win.y0, win.w, win.h, win.wide.data(),
                               win.w, win.h, GDT_Float32, count, bands.data(), 4 * count,
                               int64_t{4} * count * win.w, 4) == CE_None;
      const double k = 255.0 / (src.high - src.low);
      for (size_t i = 0; i < win.wide.size(); ++i) {
        const double v = (win.wide[i] - src.low) * k;
        win.pixels[i] =
            std::isfinite(v) ? static_cast<unsigned char>(std::clamp(std::lround(v), 0l, 255l)) : 0;
      }
    } else {
      ok = GDALDatasetRasterIO(src.ds, GF_Read, win.x0, win.y0, win.w, win.h, win.pixels.data(),
                               win.w, win.h, GDT_Byte, count, bands.data(), count,
                               int64_t{count} * win.w, 1) == CE_None;
    }
  }
  if (mask && src.masked) {
    win.mask.resize(n);
    GDALRasterBandH band = GDALGetMaskBand(GDALGetRasterBand(src.ds, src.bands[0]));
    ok = ok && GDALRasterIO(band, GF_Read, win.x0, win.y0, win.w, win.h, win.mask.data(), win.w,
                            win.h, GDT_Byte, 0, 0) == CE_None;
  }
  return ok;
}

// The palette entries' opacity, 255 without a palette.
unsigned char entry_alpha(const Source& src, unsigned char index) {
  if (!src.palette || index >= src.table.size()) return 255;
  return static_cast<unsigned char>(std::clamp<short>(src.table[index].c4, 0, 255));
}

// Whether any pixel of the tile at (tx, ty, tw, th) inside the window shows.
bool tile_shows(const Source& src, const Window& win, int tx, int ty, int tw, int th) {
  for (int y = 0; y < th; ++y) {
    const size_t row = size_t(ty + y) * win.w + tx;
    for (int x = 0; x < tw; ++x) {
      const unsigned char m = src.masked ? win.mask[row + x] : 255;
      const unsigned char a = src.transparent_entries ? entry_alpha(src, win.pixels[row + x]) : 255;
      if (m && a) return true;
    }
  }
  return false;
}

// The tile's pixels, interleaved as the layout stores them.
void tile_pixels(const Source& src, const Layout& layout, const ImportOptions& options,
                 const Window& win, int tx, int ty, int tw, int th,
                 std::vector<unsigned char>& out) {
  const int in_bands = static_cast<int>(src.bands.size());
  const int out_bands = layout.colours + (layout.alpha ? 1 : 0);
  out.resize(size_t(tw) * th * out_bands);
  if (!layout.expand_palette && !layout.alpha && !layout.composite && out_bands == in_bands) {
    // Nothing to change: the rows as read.
    for (int y = 0; y < th; ++y)
      std::memcpy(out.data() + size_t(y) * tw * out_bands,
                  win.pixels.data() + (size_t(ty + y) * win.w + tx) * in_bands,
                  size_t(tw) * in_bands);
    return;
  }
  const unsigned char* bg = options.background;
  for (int y = 0; y < th; ++y) {
    const size_t row = size_t(ty + y) * win.w + tx;
    unsigned char* o = out.data() + size_t(y) * tw * out_bands;
    for (int x = 0; x < tw; ++x, o += out_bands) {
      const unsigned char* p = win.pixels.data() + (row + x) * in_bands;
      unsigned a = src.masked ? win.mask[row + x] : 255;
      unsigned char colour[3];
      if (layout.expand_palette) {
        const GDALColorEntry& e = layout.table[std::min<size_t>(p[0], layout.table.size() - 1)];
        colour[0] = static_cast<unsigned char>(e.c1);
        colour[1] = static_cast<unsigned char>(e.c2);
        colour[2] = static_cast<unsigned char>(e.c3);
        a = a * static_cast<unsigned>(std::clamp<short>(e.c4, 0, 255)) / 255;
      } else {
        for (int c = 0; c < layout.colours; ++c) colour[c] = p[layout.colours == in_bands ? c : 0];
      }
      for (int c = 0; c < layout.colours; ++c) {
        unsigned v = colour[c];
        // A stored palette carries its own background: indices stay.
        if (layout.composite && !layout.palette && a != 255)
          v = (v * a + bg[layout.colours == 1 ? 0 : c] * (255 - a) + 127) / 255;
        o[c] = static_cast<unsigned char>(v);
      }
      if (layout.alpha) o[layout.colours] = static_cast<unsigned char>(a);
    }
  }
}

// Encodes one tile through GDAL's driver into memory.
// @return the file's bytes (VSIFree them), or null.
GByte* encode_tile(const Layout& layout, const ImportOptions& options,
                   std::vector<unsigned char>& pixels, int w, int h, vsi_l_offset& size) {
  static GDALDriverH mem = GDALGetDriverByName("MEM");
  const char* name = options.format == TileImageFormat::kBmp   ? "BMP"
                     : options.format == TileImageFormat::kPng ? "PNG"
                                                               : "JPEG";
  GDALDriverH driver = GDALGetDriverByName(name);
  if (!mem || !driver) {
    std::fprintf(stderr, "GDAL has no %s driver\n", mem ? name : "MEM");
    return nullptr;
  }
  const int bands = layout.colours + (layout.alpha ? 1 : 0);
  Dataset ds(GDALCreate(mem, "", w, h, 0, GDT_Byte, nullptr));
  if (!ds) return nullptr;
  for (int b = 0; b < bands; ++b) {
    char pointer[64], pixel[32], line[48];
    std::snprintf(pointer, sizeof pointer, "DATAPOINTER=%p", static_cast<void*>(pixels.data() + b));
    std::snprintf(pixel, sizeof pixel, "PIXELOFFSET=%d", bands);
    std::snprintf(line, sizeof line, "LINEOFFSET=%lld", static_cast<long long>(w) * bands);
    char* band_options[] = {pointer, pixel, line, nullptr};
    if (GDALAddBand(ds.get(), GDT_Byte, band_options) != CE_None) return nullptr;
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), b + 1);
    const GDALColorInterp rgba[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
    GDALSetRasterColorInterpretation(band, b == layout.colours   ? GCI_AlphaBand
                                           : layout.colours == 1 ? GCI_GrayIndex
                                                                 : rgba[b]);
  }
  if (layout.palette) {
    GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
    for (size_t i = 0; i < layout.table.size(); ++i)
      GDALSetColorEntry(table, static_cast<int>(i), &layout.table[i]);
    GDALSetRasterColorTable(GDALGetRasterBand(ds.get(), 1), table);
    GDALDestroyColorTable(table);
  }
  const std::string path = std::string(kMem) + "/tile" + extension(options.format);
  const std::string quality = "QUALITY=" + std::to_string(options.quality);
  char* create_options[] = {const_cast<char*>(quality.c_str()), nullptr};
  Dataset written(GDALCreateCopy(
      driver, path.c_str(), ds.get(), FALSE,
      options.format == TileImageFormat::kJpeg ? create_options : nullptr, nullptr, nullptr));
  if (!written) return nullptr;
  written.reset();
  VSIUnlink((path + ".aux.xml").c_str());
  return VSIGetMemFileBuffer(path.c_str(), &size, TRUE);
}

// ---------------------------------------------------------------------------
// The source: opened, checked, described

int refuse(const std::string& in, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", display_name(in).c_str(), why.c_str());
  return 1;
}

// The coordinate system of `ds` (geotransform or GCPs), in the axis order
// of GDAL's geotransforms (easting/longitude first).
Srs source_srs(GDALDatasetH ds, bool gcps, const std::string& prj) {
  OGRSpatialReferenceH srs = gcps ? GDALGetGCPSpatialRef(ds) : GDALGetSpatialRef(ds);
  Srs copy;
  if (srs) {
    copy.reset(OSRClone(srs));
  } else if (!prj.empty()) {
    // A scan with a world file keeps its coordinate system in a .prj file
    // beside it, which GDAL's image drivers do not read.
    copy.reset(OSRNewSpatialReference(nullptr));
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const OGRErr read =
        OSRSetFromUserInput(static_cast<OGRSpatialReferenceH>(copy.get()), prj.c_str());
    CPLPopErrorHandler();
    if (read != OGRERR_NONE) return nullptr;
  } else {
    return nullptr;
  }
  OSRSetAxisMappingStrategy(static_cast<OGRSpatialReferenceH>(copy.get()),
                            OAMS_TRADITIONAL_GIS_ORDER);
  return copy;
}

// The map's coordinate system (the placement module's), as a handle.
Srs wgs84_handle() {
  OGRSpatialReference srs = wgs84();
  return Srs(OSRClone(OGRSpatialReference::ToHandle(&srs)));
}

const char* gdal_resampling(const std::string& name) {
  return name == "nearest" ? "near" : name.c_str();
}

// The least and greatest value of the colour bands, of pixels the mask
// shows: one pass over the whole source in windows of rows.
bool value_range(const Source& src, double& low, double& high) {
  const int count = static_cast<int>(src.bands.size());
  const int rows = static_cast<int>(
      std::clamp<int64_t>(kWindowBytes / (int64_t{src.width} * (4 * count + 1)), 1, src.height));
  std::vector<float> values;
  std::vector<unsigned char> mask;
  std::vector<int> bands = src.bands;
  GDALRasterBandH mask_band = GDALGetMaskBand(GDALGetRasterBand(src.ds, src.bands[0]));
  for (int y = 0; y < src.height; y += rows) {
    const int h = std::min(rows, src.height - y);
    const size_t n = size_t(src.width) * h;
    values.resize(n * count);
    if (GDALDatasetRasterIO(src.ds, GF_Read, 0, y, src.width, h, values.data(), src.width, h,
                            GDT_Float32, count, bands.data(), 4 * count,
                            int64_t{4} * count * src.width, 4) != CE_None)
      return false;
    if (src.masked) {
      mask.resize(n);
      if (GDALRasterIO(mask_band, GF_Read, 0, y, src.width, h, mask.data(), src.width, h, GDT_Byte,
                       0, 0) != CE_None)
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
      if (src.masked && !mask[i]) continue;
      for (int b = 0; b < count; ++b) {
        const float v = values[i * count + b];
        if (v < low) low = v;
        if (v > high) high = v;
      }
    }
  }
  return true;
}

// Which bands become the tiles' colours, whether a mask is read, whether
// values are scaled.
bool describe(const std::string& in, Source& src) {
  const int count = GDALGetRasterCount(src.ds);
  if (count < 1) {
    refuse(in, "holds no raster band");
    return false;
  }
  std::vector<int> colour;
  int red = 0, green = 0, blue = 0;
  for (int b = 1; b <= count; ++b) {
    const GDALColorInterp ci = GDALGetRasterColorInterpretation(GDALGetRasterBand(src.ds, b));
    if (ci != GCI_AlphaBand) colour.push_back(b);
    if (ci == GCI_RedBand) red = b;
    if (ci == GCI_GreenBand) green = b;
    if (ci == GCI_BlueBand) blue = b;
  }
  if (colour.empty()) colour.push_back(1);
  GDALRasterBandH first = GDALGetRasterBand(src.ds, colour[0]);
  const GDALDataType type = GDALGetRasterDataType(first);
  GDALColorTableH table = GDALGetRasterColorTable(first);
  if (red && green && blue)
    src.bands = {red, green, blue};
  else if (colour.size() >= 3)
    src.bands = {colour[0], colour[1], colour[2]};
  else
    src.bands = {colour[0]};
  if (src.bands.size() == 1 && table && type == GDT_Byte) {
    src.palette = true;
    for (int i = 0; i < GDALGetColorEntryCount(table) && i < 256; ++i) {
      GDALColorEntry e;
      GDALGetColorEntryAsRGB(table, i, &e);
      src.table.push_back(e);
      if (e.c4 != 255) src.transparent_entries = true;
    }
    if (src.table.empty()) src.palette = false;
  }
  // GDAL's mask band of a colour band is the alpha band, when there is one.
  src.masked = (GDALGetMaskFlags(GDALGetRasterBand(src.ds, src.bands[0])) & GMF_ALL_VALID) == 0;
  if (type != GDT_Byte) {
    src.scaled = true;
    double low = 1e300, high = -1e300;
    if (!value_range(src, low, high)) {
      refuse(in, "its values cannot be read");
      return false;
    }
    if (!(high > low)) high = low + 1;
    src.low = low, src.high = high;
    std::fprintf(stderr, "%s: %s values scaled from %.10g to %.10g onto 0 to 255\n",
                 display_name(in).c_str(), GDALGetDataTypeName(type), low, high);
  }
  return true;
}

Layout choose_layout(const Source& src, const ImportOptions& options) {
  Layout l;
  const bool bmp = options.format == TileImageFormat::kBmp;
  const bool png = options.format == TileImageFormat::kPng;
  const bool transparency = src.masked || src.transparent_entries;
  l.colours = static_cast<int>(src.bands.size());
  if (src.palette) {
    // A palette keeps its indices where the transparency is in the palette
    // itself (entries, or a nodata index) and the format stores palettes.
    const bool nodata_mask =
        !src.masked || GDALGetMaskFlags(GDALGetRasterBand(src.ds, src.bands[0])) == GMF_NODATA;
    int nodata_ok = 0;
    const double nodata =
        GDALGetRasterNoDataValue(GDALGetRasterBand(src.ds, src.bands[0]), &nodata_ok);
    l.table = src.table;
    const bool nodata_entry = nodata_ok && nodata >= 0 && nodata < l.table.size();
    if (src.masked && nodata_entry) l.table[size_t(nodata)].c4 = 0;
    const bool keep = (bmp || png) && nodata_mask && (!src.masked || nodata_entry);
    if (!png || !keep) {
      // Transparent entries painted onto the background.
      const unsigned char* bg = options.background;
      for (GDALColorEntry& e : l.table) {
        const int a = std::clamp<int>(e.c4, 0, 255);
        e.c1 = static_cast<short>((e.c1 * a + bg[0] * (255 - a) + 127) / 255);
        e.c2 = static_cast<short>((e.c2 * a + bg[1] * (255 - a) + 127) / 255);
        e.c3 = static_cast<short>((e.c3 * a + bg[2] * (255 - a) + 127) / 255);
        e.c4 = 255;
      }
    }
    if (keep) {
      l.palette = true;
      l.colours = 1;
      // A masked pixel of a kept palette is its nodata index: already painted.
      return l;
    }
    l.expand_palette = true;
    l.colours = 3;
    l.alpha = png && transparency;
    l.composite = !l.alpha && transparency;
    return l;
  }
  l.alpha = png && transparency;
  l.composite = !png && transparency;
  return l;
}

// A GMF map as IN: the whole map as gmfexport draws it, built in this
// process by the placement module (no plugin needed). `plan` must outlive
// the dataset. Tiles the map cannot draw are named on standard error and
// counted in `skipped`.
// @return the dataset; null after a message.
Dataset open_gmf_map(const std::string& in, MosaicPlan& plan, size_t& skipped) {
  GmfMap map;
  map.path = in;
  map.file = open_file(in, "rb");
  std::string why;
  if (!map.file || !gmf_read_quiet(map, why)) {
    refuse(in, map.file ? why : "can't open GMF file");
    return nullptr;
  }
  const bool placed = plan_mosaic(map, stable_path(in), MosaicOptions{}, plan, why);
  std::unique_ptr<VRTDataset> mosaic;
  if (placed) mosaic = build_mosaic(plan, {plan.gmf_path, ""}, {}, why);
  for (const MosaicTile& tile : plan.tiles) {
    if (tile.skipped.empty()) continue;
    ++skipped;
    std::fprintf(stderr, "tile %zu (%s): %s, skipped\n", tile.index,
                 display_name(tile.name).c_str(), tile.skipped.c_str());
  }
  if (!mosaic) {
    refuse(in, why);
    return nullptr;
  }
  return Dataset(GDALDataset::ToHandle(mosaic.release()));
}

}  // namespace

int import_map(const std::string& in, const std::string& out, const ImportOptions& options) {
  GdalSession gdal;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  Dataset source(GDALOpenEx(in.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                            nullptr, nullptr, nullptr));
  const std::string why = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
  // A GMF map itself (where GDAL has not loaded the GMF driver): drawn here
  // as gmfexport draws it.
  MosaicPlan gmf_plan;
  size_t gmf_skipped = 0;
  if (!source) {
    FilePtr f = open_file(in, "rb");
    const bool gmf = f && fgetc(f.get()) == 0x02 && fgetc(f.get()) == 0x00 &&
                     fgetc(f.get()) == 0x00 && fgetc(f.get()) == 0xFF;
    if (!gmf)
      return refuse(in, "GDAL cannot open it as a raster" + (why.empty() ? "" : " (" + why + ")"));
    source = open_gmf_map(in, gmf_plan, gmf_skipped);
    if (!source) return 1;
  }
  // A .prj file beside IN: IN's name with ".prj" in place of its extension.
  std::string prj = in;
  stripextension(prj);
  prj += ".prj";
  VSIStatBufL stat;
  if (prj == in || VSIStatL(prj.c_str(), &stat) != 0) prj.clear();
  // No output may replace a file the source is read from (IN itself, its
  // world file and .prj, a .vrt's sources).
  char** files = GDALGetFileList(source.get());
  bool onto_input = output_is_input(out, in) || (!prj.empty() && output_is_input(out, prj));
  for (char** f = files; f && *f && !onto_input; ++f) onto_input = output_is_input(out, *f);
  CSLDestroy(files);
  if (onto_input) return 1;

  // Georeferencing and coordinate system.
  double gt[6];
  const bool has_gt = GDALGetGeoTransform(source.get(), gt) == CE_None;
  const bool has_gcps = !has_gt && GDALGetGCPCount(source.get()) > 0;
  if (!has_gt && !has_gcps)
    return refuse(in,
                  "has no georeferencing (no geotransform, world file or ground control "
                  "points): nothing ties its pixels to places");
  if (has_gcps && !options.warp)
    return refuse(in, "is placed by ground control points only: import it with --warp");
  Srs src_srs = source_srs(source.get(), has_gcps, prj);
  if (!src_srs)
    return refuse(in,
                  "has no coordinate system: give it one (a .prj file beside it, or "
                  "gdal_translate -a_srs) and import again");
  Srs wgs = wgs84_handle();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  Transform to_wgs(OCTNewCoordinateTransformation(static_cast<OGRSpatialReferenceH>(src_srs.get()),
                                                  static_cast<OGRSpatialReferenceH>(wgs.get())));
  CPLPopErrorHandler();
  if (!to_wgs)
    return refuse(in,
                  "its coordinate system cannot be transformed to WGS 84 longitude and "
                  "latitude");

  Source src;
  Dataset warped;
  src.ds = source.get();
  if (options.warp) {
    const bool palette = GDALGetRasterColorTable(GDALGetRasterBand(source.get(), 1)) != nullptr;
    std::string resampling = gdal_resampling(options.resampling);
    if (palette && resampling != "near") {
      std::fprintf(stderr, "%s: has a palette: warped with nearest, not %s\n",
                   display_name(in).c_str(), options.resampling.c_str());
      resampling = "near";
    }
    const char* args[] = {"-of",       "VRT",  "-t_srs", "EPSG:4326", "-r", resampling.c_str(),
                          "-dstalpha", nullptr};
    GDALWarpAppOptions* wo = GDALWarpAppOptionsNew(const_cast<char**>(args), nullptr);
    GDALDatasetH handle = source.get();
    int usage = 0;
    const std::string path = std::string(kMem) + "/warped.vrt";
    warped.reset(GDALWarp(path.c_str(), nullptr, 1, &handle, wo, &usage));
    GDALWarpAppOptionsFree(wo);
    if (!warped) return refuse(in, "cannot be warped to WGS 84");
    src.ds = warped.get();
    if (GDALGetGeoTransform(src.ds, gt) != CE_None) return refuse(in, "cannot be warped to WGS 84");
    src_srs = wgs84_handle();
    to_wgs.reset(OCTNewCoordinateTransformation(static_cast<OGRSpatialReferenceH>(src_srs.get()),
                                                static_cast<OGRSpatialReferenceH>(wgs.get())));
  }
  std::copy(gt, gt + 6, src.gt);
  src.width = GDALGetRasterXSize(src.ds);
  src.height = GDALGetRasterYSize(src.ds);

  // The part imported: everything, or the pixels --bounds covers.
  int64_t x0 = 0, y0 = 0, x1 = src.width, y1 = src.height;
  if (options.has_bounds) {
    Transform from_wgs(
        OCTNewCoordinateTransformation(static_cast<OGRSpatialReferenceH>(wgs.get()),
                                       static_cast<OGRSpatialReferenceH>(src_srs.get())));
    double xmin, ymin, xmax, ymax, inverse[6];
    const double* b = options.bounds;
    if (!from_wgs ||
        !OCTTransformBounds(static_cast<OGRCoordinateTransformationH>(from_wgs.get()), b[0], b[1],
                            b[2], b[3], &xmin, &ymin, &xmax, &ymax, 21) ||
        !GDALInvGeoTransform(gt, inverse))
      return refuse(in, "--bounds cannot be transformed into its coordinate system");
    double px_lo = 1e300, px_hi = -1e300, py_lo = 1e300, py_hi = -1e300;
    for (double x : {xmin, xmax})
      for (double y : {ymin, ymax}) {
        const double px = inverse[0] + x * inverse[1] + y * inverse[2];
        const double py = inverse[3] + x * inverse[4] + y * inverse[5];
        px_lo = std::min(px_lo, px), px_hi = std::max(px_hi, px);
        py_lo = std::min(py_lo, py), py_hi = std::max(py_hi, py);
      }
    // Whole pixels that the box touches, within a millionth of a pixel.
    x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(px_lo + 1e-6)));
    y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(py_lo + 1e-6)));
    x1 = std::min<int64_t>(src.width, static_cast<int64_t>(std::ceil(px_hi - 1e-6)));
    y1 = std::min<int64_t>(src.height, static_cast<int64_t>(std::ceil(py_hi - 1e-6)));
    if (x1 <= x0 || y1 <= y0) return refuse(in, "--bounds lies outside the map");
  }
  if (x1 - x0 < 2 || y1 - y0 < 2)
    return refuse(in,
                  "is less than 2 pixels wide or high: a GMF tile needs at least 2 pixels "
                  "each way");
  if (!describe(in, src)) return 1;
  // A gray map with transparency on a coloured background becomes RGB.
  if (src.bands.size() == 1 && !src.palette && src.masked &&
      options.format != TileImageFormat::kPng && !is_gray(options.background))
    src.bands = {src.bands[0], src.bands[0], src.bands[0]};
  const Layout layout = choose_layout(src, options);

  // The tiles and their calibration.
  const std::vector<TileSpan> cols = cut(x0, x1 - x0, options.tile_size);
  const std::vector<TileSpan> rows = cut(y0, y1 - y0, options.tile_size);
  const uint64_t all_tiles = uint64_t(cols.size()) * rows.size();
  // Too many tiles: the message names the smallest tile size that fits.
  const auto too_many_tiles = [&](uint64_t count) {
    int needed = options.tile_size;
    while (uint64_t((x1 - x0 + needed - 1) / needed) * ((y1 - y0 + needed - 1) / needed) >
           kGmfMaxTiles)
      ++needed;
    std::fprintf(stderr,
                 "%s: %llu tiles of %d pixels, more than the %u a GMF file holds: use "
                 "--tile-size %d or more (or import a part with --bounds)\n",
                 display_name(in).c_str(), static_cast<unsigned long long>(count),
                 options.tile_size, kGmfMaxTiles, needed);
    return 1;
  };
  // Without transparency every tile is kept: refused before any reading.
  const bool may_be_empty = (src.masked || src.transparent_entries) && !options.keep_empty;
  if (all_tiles > kGmfMaxTiles && !may_be_empty) return too_many_tiles(all_tiles);
  std::string stem = options.name;
  if (stem.empty()) {
    stem = out.substr(out.rfind('/') == std::string::npos ? 0 : out.rfind('/') + 1);
    stripextension(stem);
    if (stem.empty()) stem = "map";
  }
  {
    const std::string longest = stem + "_r" + std::to_string(rows.size() - 1) + "_c" +
                                std::to_string(cols.size() - 1) + extension(options.format);
    const size_t units = utf8_to_utf16(longest).size();
    if (units > kGmfMaxNameLength) {
      std::fprintf(stderr,
                   "%s: tile names would be %zu characters long, more than the %u a GMF file "
                   "holds: choose a shorter --name\n",
                   display_name(out).c_str(), units, kGmfMaxNameLength);
      return 1;
    }
  }

  // Which tiles show anything: the others are left out.
  Progress progress;
  progress.shown = !options.quiet && isatty(STDERR_FILENO);
  const size_t n_all = all_tiles;
  std::vector<char> keep(n_all, 1);
  const int in_bands = static_cast<int>(src.bands.size());
  // Tiles per read window: as many whole tiles of a row as fit the budget.
  const int64_t per_tile = int64_t(options.tile_size + 1) * (options.tile_size + 1) *
                           (in_bands * (src.scaled ? 5 : 1) + 1);
  const size_t per_window = std::max<int64_t>(1, kWindowBytes / per_tile);
  Window win;
  if (may_be_empty) {
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t c0 = 0; c0 < cols.size(); c0 += per_window) {
        const size_t c1 = std::min(cols.size(), c0 + per_window);
        win.x0 = static_cast<int>(cols[c0].start), win.y0 = static_cast<int>(rows[r].start);
        win.w = static_cast<int>(cols[c1 - 1].start + cols[c1 - 1].length - cols[c0].start);
        win.h = rows[r].length;
        // Blocks a sparse file never wrote read as nodata: no need to read them.
        const int status = GDALGetDataCoverageStatus(GDALGetRasterBand(src.ds, src.bands[0]),
                                                     win.x0, win.y0, win.w, win.h, 0, nullptr);
        if (src.masked && status == GDAL_DATA_COVERAGE_STATUS_EMPTY) {
          for (size_t c = c0; c < c1; ++c) keep[r * cols.size() + c] = 0;
          progress.show(r * cols.size() + c1, n_all, "checked");
          continue;
        }
        if (!read_window(src, win, src.transparent_entries, true))
          return refuse(in, "its pixels cannot be read");
        for (size_t c = c0; c < c1; ++c)
          keep[r * cols.size() + c] =
              tile_shows(src, win, static_cast<int>(cols[c].start - cols[c0].start), 0,
                         cols[c].length, rows[r].length);
        progress.show(r * cols.size() + c1, n_all, "checked");
      }
  }
  const size_t kept = static_cast<size_t>(std::count(keep.begin(), keep.end(), 1));
  if (kept == 0)
    return refuse(in, "every tile is wholly transparent or nodata (--keep-empty keeps them)");
  if (kept > kGmfMaxTiles) return too_many_tiles(kept);

  // The corners of every tile kept, transformed in one call.
  std::vector<size_t> kept_index;  // tile number (row * cols + col) of each tile kept
  kept_index.reserve(kept);
  for (size_t t = 0; t < n_all; ++t)
    if (keep[t]) kept_index.push_back(t);
  std::vector<double> cx(kept * 4), cy(kept * 4);
  std::vector<int> ok(kept * 4);
  for (size_t i = 0; i < kept; ++i) {
    const TileSpan& col = cols[kept_index[i] % cols.size()];
    const TileSpan& row = rows[kept_index[i] / cols.size()];
    CornerPixel px[4];
    tile_corner_pixels(col.length, row.length, px);
    for (int k = 0; k < 4; ++k) {
      const double X = double(col.start + px[k].x), Y = double(row.start + px[k].y);
      cx[i * 4 + k] = gt[0] + X * gt[1] + Y * gt[2];
      cy[i * 4 + k] = gt[3] + X * gt[4] + Y * gt[5];
    }
  }
  OCTTransformEx(static_cast<OGRCoordinateTransformationH>(to_wgs.get()),
                 static_cast<int>(cx.size()), cx.data(), cy.data(), nullptr, ok.data());
  for (size_t i = 0; i < ok.size(); ++i)
    if (!ok[i] || !std::isfinite(cx[i]) || !std::isfinite(cy[i]))
      return refuse(in,
                    "a tile corner lies where its coordinate system has no longitude and "
                    "latitude; import a part with --bounds");

  // The directory.
  std::vector<GmfTile> tiles;
  tiles.reserve(kept);
  uint64_t worst = 0;
  const int out_bands = layout.colours + (layout.alpha ? 1 : 0);
  for (size_t i = 0; i < kept; ++i) {
    const size_t r = kept_index[i] / cols.size(), c = kept_index[i] % cols.size();
    GmfTile tile;
    tile.name = utf8_to_utf16(stem + "_r" + std::to_string(r) + "_c" + std::to_string(c) +
                              extension(options.format));
    tile.name_len = static_cast<uint32_t>(tile.name.size());
    tile.width = static_cast<uint32_t>(cols[c].length);
    tile.height = static_cast<uint32_t>(rows[r].length);
    tile.cal_count = 4;
    CornerPixel px[4];
    tile_corner_pixels(tile.width, tile.height, px);
    for (int k = 0; k < 4; ++k) tile.cal[k] = {px[k].x, px[k].y, cx[i * 4 + k], cy[i * 4 + k]};
    if (!corners_usable(tile.cal))
      return refuse(in, "tile r" + std::to_string(r) + "_c" + std::to_string(c) +
                            " is turned too far from north-up for GMF readers (or lies "
                            "across a pole or the 180-degree meridian): import it with --warp");
    if (options.format == TileImageFormat::kBmp)
      tile.size = static_cast<uint32_t>(bmp_size(cols[c].length, rows[r].length, layout.colours));
    else
      worst += worst_size(cols[c].length, rows[r].length, out_bands, options.format);
    tiles.push_back(std::move(tile));
  }
  // The format's 32-bit offsets: every tile but the last must start below
  // 4 GiB. BMP sizes are exact; PNG and JPEG sizes are known only once
  // encoded: when even their worst case fits there is nothing to check,
  // otherwise the writer checks each offset as it goes and a map that
  // passes the limit is refused then, with nothing left behind.
  if (options.format == TileImageFormat::kBmp) {
    uint64_t end = gmf_data_start(tiles);
    for (size_t i = 0; i + 1 < tiles.size(); ++i) end += tiles[i].size;
    if (end > UINT32_MAX) {
      std::fprintf(stderr,
                   "%s: its BMP tiles would take %.1f GiB, more than the 4 GiB a GMF file can "
                   "address: use --tile-format jpg (or png), or import a part with --bounds\n",
                   display_name(in).c_str(), double(end) / (1ull << 30));
      return 1;
    }
  }
  const bool checked_as_written =
      options.format != TileImageFormat::kBmp && gmf_data_start(tiles) + worst > UINT32_MAX;

  GmfTileWriter writer;
  if (!gmf_tile_writer_open(writer, out, std::move(tiles))) return 1;
  size_t done = 0;
  std::vector<unsigned char> pixels;
  const int failures = g_gdal_failures;
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c0 = 0; c0 < cols.size(); c0 += per_window) {
      const size_t c1 = std::min(cols.size(), c0 + per_window);
      bool any = false;
      for (size_t c = c0; c < c1; ++c) any = any || keep[r * cols.size() + c];
      if (!any) continue;
      win.x0 = static_cast<int>(cols[c0].start), win.y0 = static_cast<int>(rows[r].start);
      win.w = static_cast<int>(cols[c1 - 1].start + cols[c1 - 1].length - cols[c0].start);
      win.h = rows[r].length;
      if (!read_window(src, win, true, true)) {
        refuse(in, "its pixels cannot be read");
        return 1;
      }
      for (size_t c = c0; c < c1; ++c) {
        if (!keep[r * cols.size() + c]) continue;
        tile_pixels(src, layout, options, win, static_cast<int>(cols[c].start - cols[c0].start), 0,
                    cols[c].length, rows[r].length, pixels);
        vsi_l_offset size = 0;
        GByte* bytes = encode_tile(layout, options, pixels, cols[c].length, rows[r].length, size);
        if (!bytes) {
          std::fprintf(stderr, "%s: tile r%zu_c%zu cannot be encoded\n", display_name(in).c_str(),
                       r, c);
          return 1;
        }
        const int added = gmf_tile_writer_add(writer, bytes, size);
        VSIFree(bytes);
        if (!added) {
          if (checked_as_written && writer.next > UINT32_MAX)
            std::fprintf(stderr,
                         "%s: the tiles take more than the 4 GiB a GMF file can address: use a "
                         "lower --quality, --tile-format jpg, or import a part with --bounds\n",
                         display_name(in).c_str());
          return 1;
        }
        progress.show(++done, writer.tiles.size(), "written");
      }
    }
  if (g_gdal_failures != failures) {
    std::fprintf(stderr, "can't write GMF file %s\n", display_name(out).c_str());
    return 1;
  }
  if (!gmf_tile_writer_commit(writer)) return 1;
  const size_t left_out = n_all - kept;
  if (left_out && !options.quiet)
    std::fprintf(stderr, "%zu of %zu tiles wholly transparent or nodata, left out\n", left_out,
                 static_cast<size_t>(n_all));
  return gmf_skipped ? 1 : 0;  // written without the GMF tiles it could not draw
}
