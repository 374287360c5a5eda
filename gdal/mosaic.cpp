#include "mosaic.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_proxy.h>
#include <gdalwarper.h>

#include "geotools.h"

bool write_memory_file(const std::string& path, const std::string& bytes) {
  VSILFILE* f = VSIFOpenL(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = VSIFWriteL(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return VSIFCloseL(f) == 0 && ok;
}

namespace {

// A tile is left out when its pixels are this many times finer than the
// median tile's: one mistaken calibration would otherwise blow the grid up
// to billions of pixels.
constexpr double kFinerLimit = 1000;

// Where the rows of a raw BMP tile lie in the GMF file: row r (from the
// top) starts at byte first + r * step (step < 0 for rows stored bottom-up).
struct RawRows {
  int64_t first, step;
};

RawRows raw_rows(const MosaicTile& t) {
  const TileImage& image = t.image;
  return {t.offset + image.pixel_offset + (image.top_down ? 0 : (image.height - 1) * image.stride),
          image.top_down ? image.stride : -image.stride};
}

// ---------------------------------------------------------------------------
// XML text of the small per-tile documents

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

std::string source_name(const MosaicNaming& naming) {
  return naming.relative.empty()
             ? "<SourceFilename relativetoVRT=\"0\">" + xml(naming.path) + "</SourceFilename>"
             : "<SourceFilename relativetoVRT=\"1\">" + xml(naming.relative) + "</SourceFilename>";
}

std::string raw_band(int band, const char* interp, const MosaicNaming& naming, int64_t offset,
                     int pixel_step, int64_t line_step) {
  return "<VRTRasterBand dataType=\"Byte\" band=\"" + std::to_string(band) +
         "\" subClass=\"VRTRawRasterBand\"><ColorInterp>" + interp + "</ColorInterp>" +
         source_name(naming) + "<ImageOffset>" + std::to_string(offset) +
         "</ImageOffset><PixelOffset>" + std::to_string(pixel_step) + "</PixelOffset><LineOffset>" +
         std::to_string(line_step) + "</LineOffset></VRTRasterBand>";
}

std::string source_properties(int w, int h, int bx, int by, const char* type = "Byte") {
  return "<SourceProperties RasterXSize=\"" + std::to_string(w) + "\" RasterYSize=\"" +
         std::to_string(h) + "\" DataType=\"" + type + "\" BlockXSize=\"" + std::to_string(bx) +
         "\" BlockYSize=\"" + std::to_string(by) + "\"/>";
}

// A band of the tile document that reads band `band` of `file` whole,
// optionally through its colour table (component 1 to 4) or scaled to 8 bits.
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
const GDALColorInterp kRgbaInterp[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};

// The tile document over the raw pixel rows of an uncompressed BMP in the GMF file.
std::string raw_bmp_document(const MosaicTile& t, const MosaicNaming& naming) {
  const TileImage& image = t.image;
  const auto [first_row, line] = raw_rows(t);
  const std::string head = "<VRTDataset rasterXSize=\"" + std::to_string(t.width) +
                           "\" rasterYSize=\"" + std::to_string(t.height) + "\">";
  std::string doc = head + geotransform_xml(t.place.gt);
  if (image.bits == 8) {
    // Palette: one raw band with the BMP's colour table, expanded to RGB.
    std::string indexed = head + raw_band(1, "Palette", naming, first_row, 1, line);
    std::string table = "<ColorTable>";
    for (const auto& c : image.palette)
      table += "<Entry c1=\"" + std::to_string(c[0]) + "\" c2=\"" + std::to_string(c[1]) +
               "\" c3=\"" + std::to_string(c[2]) + "\" c4=\"255\"/>";
    table += "</ColorTable>";
    indexed.insert(indexed.rfind("</VRTRasterBand>"), table);
    indexed += "</VRTDataset>";
    const std::string props = source_properties(t.width, t.height, t.width, 1);
    for (int b = 0; b < 3; ++b) doc += tile_band(b + 1, kRgba[b], indexed, 1, props, b + 1, 1);
  } else {
    const int step = static_cast<int>(image.bits / 8);
    for (int b = 0; b < 3; ++b)  // stored as blue, green, red
      doc += raw_band(b + 1, kRgba[b], naming, first_row + (2 - b), step, line);
  }
  return doc + "</VRTDataset>";
}

// The file a driver opens for the tile: its bytes in place, or its copy.
std::string driver_file(const MosaicTile& t, const MosaicNaming& naming) {
  if (!t.file.empty()) return t.file;
  return "/vsisubfile/" + std::to_string(t.offset) + "_" + std::to_string(t.size) + "," +
         naming.path;
}

// The tile document over an image that one of GDAL's drivers reads.
std::string driver_document(const MosaicTile& t, const MosaicNaming& naming) {
  const std::string file = driver_file(t, naming);
  const std::string props =
      source_properties(t.width, t.height, t.block_x, t.block_y, t.wide ? "UInt16" : "Byte");
  std::string doc = "<VRTDataset rasterXSize=\"" + std::to_string(t.width) + "\" rasterYSize=\"" +
                    std::to_string(t.height) + "\">" + geotransform_xml(t.place.gt);
  if (t.palette) {
    for (int b = 0; b < t.colours + (t.alpha ? 1 : 0); ++b)
      doc += tile_band(b + 1, kRgba[b], file, 1, props, b + 1, 1);
  } else {
    for (int b = 1; b <= t.bands; ++b) {
      const char* interp = b == t.alpha ? "Alpha" : t.colours == 1 ? "Gray" : kRgba[b - 1];
      doc += tile_band(b, interp, file, b, props, 0, t.wide ? 1.0 / 257 : 1.0);
    }
  }
  return doc + "</VRTDataset>";
}

// ---------------------------------------------------------------------------
// Planning

// Learns the band layout of an image GDAL's `driver` reads.
// @return false with `why` when the driver cannot read it or it has no
//         8- or 16-bit gray or RGB bands.
bool learn_layout(MosaicTile& t, const std::string& file, bool quiet, std::string& why) {
  const char* const drivers[] = {t.driver, nullptr};
  if (quiet) CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH ds =
      GDALOpenEx(file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
  if (quiet) CPLPopErrorHandler();
  if (!ds) {
    why = std::string("GDAL's ") + t.driver + " driver cannot read the image";
    return false;
  }
  const int bands = GDALGetRasterCount(ds);
  GDALRasterBandH first = bands > 0 ? GDALGetRasterBand(ds, 1) : nullptr;
  const GDALDataType type = first ? GDALGetRasterDataType(first) : GDT_Unknown;
  if (!first || bands > 4 || (type != GDT_Byte && type != GDT_UInt16)) {
    GDALClose(ds);
    why = "image has no 8- or 16-bit gray or RGB bands";
    return false;
  }
  t.width = GDALGetRasterXSize(ds);
  t.height = GDALGetRasterYSize(ds);
  t.bands = bands;
  t.wide = type == GDT_UInt16;
  GDALGetBlockSize(first, &t.block_x, &t.block_y);
  GDALColorTableH table = GDALGetRasterColorTable(first);
  t.palette = bands == 1 && table;
  if (t.palette) {
    bool opaque = true;
    for (int i = 0; i < GDALGetColorEntryCount(table); ++i)
      if (GDALGetColorEntry(table, i)->c4 != 255) opaque = false;
    t.colours = 3;
    t.alpha = opaque ? 0 : 4;
  } else {
    t.colours = bands >= 3 ? 3 : 1;
    t.alpha = (bands == 2 || bands == 4) ? bands : 0;
  }
  GDALClose(ds);
  return true;
}

// The first bytes of the tile's image, as many as sniff_tile_image needs:
// the headers, and an 8-bit BMP's palette.
bool read_head(const GmfMap& map, const GmfTile& tile, std::string& head) {
  head.assign(std::min<uint32_t>(tile.size, 64), '\0');
  if (!read_block_at(map.file.get(), head.data(), head.size(), tile.offset)) return false;
  if (head.size() >= 30 && head[0] == 'B' && head[1] == 'M' && head[28] == 8 && head[29] == 0) {
    head.assign(std::min<uint64_t>(tile.size, kSniffBytes), '\0');
    return read_block_at(map.file.get(), head.data(), head.size(), tile.offset);
  }
  return true;
}

std::atomic<unsigned> g_memory_folders{0};
std::atomic<unsigned> g_mosaic_builds{0};  // tells one mosaic's tile documents from another's

// Finds the image kind, the image's own size and how it is read.
// @return false with `why` when the tile cannot be drawn.
bool describe_image(const GmfMap& map, const GmfTile& tile, MosaicPlan& plan,
                    const MosaicOptions& options, MosaicTile& t, std::string& why) {
  std::string head;
  if (!read_head(map, tile, head)) {
    why = "image bytes cannot be read";
    return false;
  }
  t.image = sniff_tile_image(head, tile.size);
  switch (t.image.kind) {
    case ImageKind::kBmpRaw:
      t.width = static_cast<int>(t.image.width);
      t.height = static_cast<int>(t.image.height);
      t.block_x = t.width;
      return true;
    case ImageKind::kPng:
    case ImageKind::kJpeg:
      t.driver = t.image.kind == ImageKind::kPng ? "PNG" : "JPEG";
      return learn_layout(t, driver_file(t, {plan.gmf_path, ""}), options.quiet_open, why);
    case ImageKind::kBmpDriver:
      t.driver = "BMP";
      if (t.image.header_size <= 40)
        return learn_layout(t, driver_file(t, {plan.gmf_path, ""}), options.quiet_open, why);
      // GDAL's BMP driver takes only the 40-byte header: it reads a copy with one.
      if (options.in_place_only) {
        why = "a .vrt cannot read this BMP in place (its header is longer than 40 bytes)";
        return false;
      }
      {
        std::string bytes(tile.size, '\0');
        std::string copy;
        if (read_block_at(map.file.get(), bytes.data(), bytes.size(), tile.offset))
          copy = bmp_with_short_header(bytes);
        if (plan.memory_folder.empty())
          plan.memory_folder = "/vsimem/gmf_gdal_" + std::to_string(++g_memory_folders);
        t.file = plan.memory_folder + "/tile" + std::to_string(t.index) + ".bmp";
        if (copy.empty() || !write_memory_file(t.file, copy)) {
          t.file.clear();
          why = "BMP header cannot be read";
          return false;
        }
      }
      return learn_layout(t, t.file, options.quiet_open, why);
    case ImageKind::kUnknown: why = t.image.why; return false;
  }
  return false;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// ---------------------------------------------------------------------------
// Building

// A grid position within a millionth of a pixel of a whole pixel is that
// pixel: tiles on the grid then copy their pixels straight, without the
// resampling path that a fractional window takes (and "-0" becomes "0").
double snap(double v) {
  const double r = std::round(v);
  return std::fabs(v - r) < 1e-6 ? r + 0.0 : v;
}

struct Window {
  double src[4], dst[4];
};

// Whether a drawn tile reaches into `grid` at all (a grid cut down to part
// of the map, by gmfexport --bounds, leaves some tiles wholly outside).
bool reaches_grid(const MosaicTile& t, const MapGrid& grid) {
  const LonLatBox out = placement_box(t.place.gt, t.width, t.height);
  return !(out.east <= grid.box.west || out.west >= grid.box.east || out.north <= grid.box.south ||
           out.south >= grid.box.north);
}

// The window an unturned tile is drawn through: all its pixels onto its
// place on the grid, snapped to whole pixels where it lies on them.
Window unturned_window(const MosaicTile& t, const MapGrid& grid) {
  const double* tg = t.place.gt;
  const double x = (tg[0] - grid.gt[0]) / grid.gt[1], y = (tg[3] - grid.gt[3]) / grid.gt[5];
  return {
      {0, 0, snap(t.width), snap(t.height)},
      {snap(x), snap(y), snap(t.width * tg[1] / grid.gt[1]), snap(t.height * tg[5] / grid.gt[5])}};
}

// The grid pixels a turned tile is warped onto: those its corners' box
// touches.
PixelBox turned_box(const MosaicTile& t, const MapGrid& grid) {
  const LonLatBox b = placement_box(t.place.gt, t.width, t.height);
  return {
      std::max(0ll, static_cast<long long>(std::floor((b.west - grid.gt[0]) / grid.gt[1]))),
      std::max(0ll, static_cast<long long>(std::floor((b.north - grid.gt[3]) / grid.gt[5]))),
      std::min(grid.width, static_cast<long long>(std::ceil((b.east - grid.gt[0]) / grid.gt[1]))),
      std::min(grid.height,
               static_cast<long long>(std::ceil((b.south - grid.gt[3]) / grid.gt[5])))};
}

// Adds one tile's sources to the four bands of the mosaic: colour bands from
// `tile` (gray repeated), and 255 in the alpha band wherever the tile is. A
// tile with an alpha band is composited through it, so its transparent parts
// leave the tiles below visible. `opaque`, when given, is a band of the
// tile's size that reads 255 everywhere: an opaque tile's alpha then comes
// from it, over the same window, instead of from its first band scaled.
void add_sources(VRTDataset& mosaic, GDALDataset& tile, int colours, int alpha, const Window& w,
                 const std::string& resampling, GDALRasterBand* opaque = nullptr) {
  const bool masked = alpha != 0;
  for (int b = 0; b < 4; ++b) {
    const int band = b == 3 ? 1 : colours == 1 ? 1 : b + 1;
    const bool constant = b == 3;
    const bool from_opaque = constant && !masked && opaque;
    VRTSimpleSource* source;
    if ((masked || constant) && !from_opaque) {
      auto* complex = new VRTComplexSource();
      if (constant) complex->SetLinearScaling(255, 0);
      complex->SetUseMaskBand(masked);
      source = complex;
    } else {
      source = new VRTSimpleSource();
    }
    GDALDataset& from = from_opaque ? *opaque->GetDataset() : tile;
    source->SetSrcBand(from_opaque ? opaque : tile.GetRasterBand(band));
    source->SetSrcWindow(w.src[0], w.src[1], w.src[2], w.src[3]);
    source->SetDstWindow(w.dst[0], w.dst[1], w.dst[2], w.dst[3]);
    if (resampling != "nearest") source->SetResampling(resampling.c_str());
    from.Reference();  // every source holds its dataset; released with the source
    // Appended in place: room for every tile's source was made beforehand
    // (AddSource grows the array one entry at a time, which copies it
    // whole: quadratic in the number of tiles).
    auto* target = static_cast<VRTSourcedRasterBand*>(mosaic.GetRasterBand(b + 1));
    target->papoSources[target->nSources++] = source;
  }
}

// Datasets of one band that read 255 everywhere, one for each tile size: a
// VRT band without sources reads as its no-data value.
struct OpaqueBands {
  std::vector<std::pair<std::pair<int, int>, VRTDataset*>> sets;
  OpaqueBands() = default;
  OpaqueBands(const OpaqueBands&) = delete;
  OpaqueBands& operator=(const OpaqueBands&) = delete;
  ~OpaqueBands() {
    for (auto& [size, ds] : sets) ds->ReleaseRef();
  }
  GDALRasterBand* get(int w, int h) {
    for (auto& [size, ds] : sets)
      if (size == std::make_pair(w, h)) return ds->GetRasterBand(1);
    VRTDataset* ds = constant_dataset(w, h, 255);
    if (!ds) return nullptr;
    sets.push_back({{w, h}, ds});
    return ds->GetRasterBand(1);
  }
};

// Keeps `doc` once, as a memory file in the plan's folder, in the subfolder
// of mosaic `build`. Each mosaic names its tiles apart: GDAL's pool of open
// datasets hands a dataset one mosaic has released to any other that names
// the same file, and a tile dataset opened on one thread reads through that
// thread's shared handle of the GMF file, so two mosaics read on two threads
// must never share one.
// @return its path; "" when it cannot be written.
std::string memory_document(MosaicPlan& plan, unsigned build, const MosaicTile& t,
                            const std::string& doc) {
  if (plan.memory_folder.empty())
    plan.memory_folder = "/vsimem/gmf_gdal_" + std::to_string(++g_memory_folders);
  const std::string path =
      plan.memory_folder + "/" + std::to_string(build) + "/tile" + std::to_string(t.index) + ".vrt";
  // Handed over as a buffer of its own size: a memory file written through
  // VSIFWriteL reserves 5,000 bytes more than it holds.
  auto* bytes = static_cast<GByte*>(VSIMalloc(doc.size()));
  if (!bytes) return "";
  std::memcpy(bytes, doc.data(), doc.size());
  VSILFILE* f = VSIFileFromMemBuffer(path.c_str(), bytes, doc.size(), TRUE);
  if (!f) {
    VSIFree(bytes);
    return "";
  }
  VSIFCloseL(f);
  return path;
}

// A proxy that opens the dataset `name` only while it is read.
GDALProxyPoolDataset* proxy(const std::string& name, int w, int h, int bands, int bx, int by,
                            const double* gt) {
  auto* p = new GDALProxyPoolDataset(name.c_str(), w, h, GA_ReadOnly, FALSE, nullptr,
                                     const_cast<double*>(gt));
  for (int b = 0; b < bands; ++b) p->AddSrcBandDescription(GDT_Byte, bx, by);
  return p;
}

// A warped VRT that draws a turned tile (its document `open`) onto the grid
// window (x0, y0, w, h), with an alpha band of its own: its document, and its
// block size. GDAL 3.6 resolves no path relative to a .vrt file inside the
// source of a warped VRT, so the document names the GMF file absolutely.
bool warped_tile(const MosaicTile& t, const std::string& open, const MapGrid& grid, int x0, int y0,
                 int w, int h, const MosaicBuildOptions& options, std::string& out, int& bx,
                 int& by) {
  // A tile that cannot be warped is skipped with a reason of its own;
  // GDAL's messages on the way say nothing more.
  CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
  GDALDatasetH tile = GDALOpen(open.c_str(), GA_ReadOnly);
  if (!tile) return false;
  double src_gt[6];
  GDALGetGeoTransform(tile, src_gt);
  double dst_gt[6] = {grid.gt[0] + x0 * grid.gt[1], grid.gt[1], 0,
                      grid.gt[3] + y0 * grid.gt[5], 0,          grid.gt[5]};
  void* transform = GDALCreateGenImgProjTransformer3(nullptr, src_gt, nullptr, dst_gt);
  if (!transform) {
    GDALClose(tile);
    return false;
  }
  GDALWarpOptions* wo = GDALCreateWarpOptions();
  wo->hSrcDS = tile;
  wo->eResampleAlg = warp_resampling(options.resampling);
  wo->nBandCount = t.colours;
  wo->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int) * t.colours));
  wo->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int) * t.colours));
  for (int b = 0; b < t.colours; ++b) wo->panSrcBands[b] = wo->panDstBands[b] = b + 1;
  wo->nSrcAlphaBand = t.alpha;
  wo->nDstAlphaBand = t.colours + 1;
  wo->pfnTransformer = GDALGenImgProjTransform;
  wo->pTransformerArg = transform;
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", "0");
  wo->papszWarpOptions =
      CSLSetNameValue(wo->papszWarpOptions, "NUM_THREADS", std::to_string(options.threads).c_str());
  GDALDatasetH warped = GDALCreateWarpedVRT(tile, w, h, dst_gt, wo);
  GDALDestroyWarpOptions(wo);  // the warped VRT keeps its own copy and the transformer
  bool ok = warped != nullptr;
  if (ok) {
    GDALSetRasterColorInterpretation(GDALGetRasterBand(warped, t.colours + 1), GCI_AlphaBand);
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

}  // namespace

// ---------------------------------------------------------------------------

GDALResampleAlg warp_resampling(const std::string& name) {
  static const std::pair<const char*, GDALResampleAlg> kNames[] = {
      {"bilinear", GRA_Bilinear}, {"cubic", GRA_Cubic},     {"cubicspline", GRA_CubicSpline},
      {"lanczos", GRA_Lanczos},   {"average", GRA_Average}, {"mode", GRA_Mode}};
  for (const auto& [n, alg] : kNames)
    if (EQUAL(n, name.c_str())) return alg;
  return GRA_NearestNeighbour;
}

MosaicPlan::~MosaicPlan() {
  if (!memory_folder.empty()) VSIRmdirRecursive(memory_folder.c_str());
}

size_t MosaicPlan::drawn() const {
  return static_cast<size_t>(std::count_if(tiles.begin(), tiles.end(),
                                           [](const MosaicTile& t) { return t.skipped.empty(); }));
}

std::string stable_path(const std::string& path) {
  if (path.rfind("/vsi", 0) == 0 || !CPLIsFilenameRelative(path.c_str())) return path;
  char* here = CPLGetCurrentDir();
  if (!here) return path;
  const std::string full = CPLFormFilename(here, path.c_str(), nullptr);
  CPLFree(here);
  return full;
}

VRTDataset* constant_dataset(int w, int h, double value) {
  auto* ds = new VRTDataset(w, h);
  ds->SetWritable(FALSE);
  if (ds->AddBand(GDT_Byte, nullptr) != CE_None) {
    ds->ReleaseRef();
    return nullptr;
  }
  ds->GetRasterBand(1)->SetNoDataValue(value);
  return ds;
}

OGRSpatialReference wgs84() {
  OGRSpatialReference srs;
  srs.importFromEPSG(4326);
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return srs;
}

bool plan_mosaic(const GmfMap& map, const std::string& gmf_path, const MosaicOptions& options,
                 MosaicPlan& plan, std::string& why) {
  plan.gmf_path = gmf_path;
  plan.tiles.clear();
  plan.tiles.reserve(map.tiles.size());
  for (size_t i = 0; i < map.tiles.size(); ++i) {
    const GmfTile& tile = map.tiles[i];
    MosaicTile& t = plan.tiles.emplace_back();
    t.index = i;
    t.name = utf16_to_utf8(tile.name);
    t.points = tile.cal_count;
    t.offset = tile.offset;
    t.size = tile.size;
    std::string reason;
    if (!fit_tile_placement(tile, t.place, reason) ||
        !describe_image(map, tile, plan, options, t, reason)) {
      t.skipped = reason;
      continue;
    }
    if (tile.width != uint32_t(t.width) || tile.height != uint32_t(t.height))
      t.note = "image is " + std::to_string(t.width) + " x " + std::to_string(t.height) +
               " pixels, not " + std::to_string(tile.width) + " x " + std::to_string(tile.height) +
               " as the directory says; its own size is used";
    const LonLatBox b = placement_box(t.place.gt, t.width, t.height);
    if (!std::isfinite(b.west) || !std::isfinite(b.east) || !std::isfinite(b.south) ||
        !std::isfinite(b.north))
      t.skipped = "calibration gives no finite position";
    else if (b.south < -90 || b.north > 90)
      t.skipped = "calibration places it beyond latitude 90 or -90";
  }

  // Pixels far finer than the rest come from a mistaken calibration.
  std::vector<double> rx, ry;
  for (const MosaicTile& t : plan.tiles)
    if (t.skipped.empty()) {
      rx.push_back(std::hypot(t.place.gt[1], t.place.gt[2]));
      ry.push_back(std::hypot(t.place.gt[4], t.place.gt[5]));
    }
  if (!rx.empty()) {
    const double mx = median(rx), my = median(ry);
    for (MosaicTile& t : plan.tiles)
      if (t.skipped.empty() && (std::hypot(t.place.gt[1], t.place.gt[2]) * kFinerLimit < mx ||
                                std::hypot(t.place.gt[4], t.place.gt[5]) * kFinerLimit < my))
        t.skipped = "pixels more than 1000 times finer than the median tile's";
  }

  std::vector<TilePlacement> placements;
  std::vector<std::pair<double, double>> sizes;
  for (const MosaicTile& t : plan.tiles)
    if (t.skipped.empty()) {
      placements.push_back(t.place);
      sizes.emplace_back(t.width, t.height);
    }
  plan.unwrapped = unwrap_antimeridian(placements, sizes);
  size_t k = 0;
  for (MosaicTile& t : plan.tiles)
    if (t.skipped.empty()) t.place = placements[k++];
  return make_map_grid(placements, sizes, plan.grid, why);
}

MosaicNaming naming_for_vrt(const std::string& gmf_path, const std::string& vrt_path) {
  MosaicNaming naming{gmf_path, ""};
  const std::string folder = CPLGetPath(vrt_path.c_str());
  int relative = FALSE;
  const std::string name = CPLExtractRelativePath(folder.c_str(), gmf_path.c_str(), &relative);
  if (relative && !name.empty() && name[0] != '/') naming.relative = name;
  return naming;
}

std::string tile_document(const MosaicTile& tile, const MosaicNaming& naming) {
  return tile.image.kind == ImageKind::kBmpRaw ? raw_bmp_document(tile, naming)
                                               : driver_document(tile, naming);
}

std::unique_ptr<VRTDataset> build_mosaic(MosaicPlan& plan, const MosaicNaming& naming,
                                         const MosaicBuildOptions& options, std::string& why) {
  const MapGrid& grid = plan.grid;
  const unsigned build = ++g_mosaic_builds;
  auto mosaic =
      std::make_unique<VRTDataset>(static_cast<int>(grid.width), static_cast<int>(grid.height));
  mosaic->SetWritable(FALSE);
  const OGRSpatialReference srs = wgs84();
  double gt[6];
  std::copy(grid.gt, grid.gt + 6, gt);
  if (mosaic->SetGeoTransform(gt) != CE_None || mosaic->SetSpatialRef(&srs) != CE_None) {
    why = "the map's georeferencing cannot be set";
    return nullptr;
  }
  for (int b = 0; b < 4; ++b) {
    if (mosaic->AddBand(GDT_Byte, nullptr) != CE_None) {
      why = "the map's bands cannot be made";
      return nullptr;
    }
    mosaic->GetRasterBand(b + 1)->SetColorInterpretation(kRgbaInterp[b]);
  }
  const size_t drawn = plan.drawn();
  for (int b = 1; b <= 4; ++b) {
    auto* band = static_cast<VRTSourcedRasterBand*>(mosaic->GetRasterBand(b));
    band->papoSources = static_cast<VRTSource**>(
        VSI_REALLOC_VERBOSE(band->papoSources, sizeof(VRTSource*) * std::max<size_t>(drawn, 1)));
    if (!band->papoSources) {
      why = "out of memory";
      return nullptr;
    }
  }
  const MosaicNaming reading{naming.path, ""};
  OpaqueBands opaque;
  for (MosaicTile& t : plan.tiles) {
    if (!t.skipped.empty()) continue;
    const double* tg = t.place.gt;
    if (!reaches_grid(t, grid)) continue;
    const std::string doc = tile_document(t, naming);
    if (!t.place.turned) {
      const Window w = unturned_window(t, grid);
      std::string name = doc;
      GDALRasterBand* constant = nullptr;
      if (options.read_only_here) {
        name = memory_document(plan, build, t, doc);
        constant = opaque.get(t.width, t.height);
        if (name.empty() || !constant) {
          why = "the map's tile documents cannot be kept in memory";
          return nullptr;
        }
      }
      GDALProxyPoolDataset* p =
          proxy(name, t.width, t.height, t.colours + (t.alpha ? 1 : 0), t.block_x, t.block_y, tg);
      add_sources(*mosaic, *p, t.colours, t.alpha, w, options.resampling, constant);
      p->ReleaseRef();
      continue;
    }
    const auto [x0, y0, x1, y1] = turned_box(t, grid);
    std::string warped;
    int bx = 0, by = 0;
    const std::string open = naming.relative.empty() ? doc : tile_document(t, reading);
    if (x1 <= x0 || y1 <= y0 ||
        !warped_tile(t, open, grid, static_cast<int>(x0), static_cast<int>(y0),
                     static_cast<int>(x1 - x0), static_cast<int>(y1 - y0), options, warped, bx,
                     by)) {
      t.skipped = "cannot be warped onto the map";
      continue;
    }
    const int w = static_cast<int>(x1 - x0), h = static_cast<int>(y1 - y0);
    const double wgt[6] = {grid.gt[0] + x0 * grid.gt[1], grid.gt[1], 0,
                           grid.gt[3] + y0 * grid.gt[5], 0,          grid.gt[5]};
    if (options.read_only_here && (warped = memory_document(plan, build, t, warped)).empty()) {
      why = "the map's tile documents cannot be kept in memory";
      return nullptr;
    }
    GDALProxyPoolDataset* p = proxy(warped, w, h, t.colours + 1, bx, by, wgt);
    add_sources(*mosaic, *p, t.colours, t.colours + 1,
                {{0, 0, double(w), double(h)}, {double(x0), double(y0), double(w), double(h)}},
                "nearest");
    p->ReleaseRef();
  }
  // A band frees its array of sources only when it holds one: every tile
  // may have failed to warp.
  for (int b = 1; b <= 4; ++b) {
    auto* band = static_cast<VRTSourcedRasterBand*>(mosaic->GetRasterBand(b));
    if (band->nSources == 0) {
      CPLFree(band->papoSources);
      band->papoSources = nullptr;
    }
  }
  if (plan.drawn() == 0) {
    why = "no tile can be placed";
    return nullptr;
  }
  return mosaic;
}

std::unique_ptr<GDALDataset> open_tile(const MosaicPlan& plan, const MosaicTile& tile,
                                       std::string& why) {
  if (!tile.skipped.empty()) {
    why = tile.skipped;
    return nullptr;
  }
  const std::string doc = tile_document(tile, {plan.gmf_path, ""});
  const char* const vrt[] = {"VRT", nullptr};
  std::unique_ptr<GDALDataset> ds(
      GDALDataset::Open(doc.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, vrt, nullptr, nullptr));
  if (!ds) {
    why = "the tile cannot be opened";
    return nullptr;
  }
  const OGRSpatialReference srs = wgs84();
  ds->SetSpatialRef(&srs);
  return ds;
}

// ---------------------------------------------------------------------------
// Reading rows

MosaicRowReader::MosaicRowReader(const MosaicPlan& plan_, GDALDataset& mosaic_)
    : plan(plan_), mosaic(mosaic_) {
  const MapGrid& grid = plan.grid;
  for (const MosaicTile& t : plan.tiles) {
    if (!t.skipped.empty() || !reaches_grid(t, grid)) continue;
    if (t.place.turned) {
      const PixelBox b = turned_box(t, grid);
      if (!b.empty()) drawn.push_back(b);
      continue;
    }
    const Window w = unturned_window(t, grid);
    const bool whole = w.dst[0] == std::floor(w.dst[0]) && w.dst[1] == std::floor(w.dst[1]);
    if (t.image.kind == ImageKind::kBmpRaw && (t.image.bits == 24 || t.image.bits == 32) &&
        t.colours == 3 && t.alpha == 0 && whole && w.dst[2] == t.width && w.dst[3] == t.height) {
      copies.push_back({&t, static_cast<long long>(w.dst[0]), static_cast<long long>(w.dst[1])});
      continue;
    }
    // Every pixel the window touches, whole.
    const PixelBox d{std::max(0ll, static_cast<long long>(std::floor(w.dst[0]))),
                     std::max(0ll, static_cast<long long>(std::floor(w.dst[1]))),
                     std::min(grid.width, static_cast<long long>(std::ceil(w.dst[0] + w.dst[2]))),
                     std::min(grid.height, static_cast<long long>(std::ceil(w.dst[1] + w.dst[3])))};
    if (!d.empty()) drawn.push_back(d);
  }
}

MosaicRowReader::~MosaicRowReader() {
  if (file) VSIFCloseL(file);
}

namespace {

// Copies tile rows [r0, r1) of a plain copy into the grid rows at `rgba`
// (row y0 of the grid at its start), cut to the grid's columns.
bool copy_rows(MosaicRowReader& reader, const MosaicRowReader::Copy& c, long long r0, long long r1,
               long long y0, uint8_t* rgba) {
  const MosaicTile& t = *c.tile;
  const TileImage& image = t.image;
  const long long width = reader.plan.grid.width;
  const long long c0 = std::max(0ll, -c.x), c1 = std::min<long long>(t.width, width - c.x);
  if (c1 <= c0) return true;
  const int step = static_cast<int>(image.bits / 8);
  const auto [first, line] = raw_rows(t);
  const int64_t start = std::min(first + r0 * line, first + (r1 - 1) * line);
  const size_t span = static_cast<size_t>((r1 - r0 - 1) * image.stride + t.width * step);
  if (!reader.file) reader.file = VSIFOpenL(reader.plan.gmf_path.c_str(), "rb");
  if (reader.rows.size() < span) reader.rows.resize(span);
  if (!reader.file || VSIFSeekL(reader.file, static_cast<vsi_l_offset>(start), SEEK_SET) != 0 ||
      VSIFReadL(reader.rows.data(), 1, span, reader.file) != span) {
    CPLError(CE_Failure, CPLE_FileIO, "%s: cannot read the pixels of tile %zu",
             reader.plan.gmf_path.c_str(), t.index);
    return false;
  }
  for (long long r = r0; r < r1; ++r) {
    // Stored as blue, green, red (and a fourth byte, unused).
    const uint8_t* from = reader.rows.data() + (first + r * line - start) + c0 * step;
    uint8_t* to = rgba + ((c.y + r - y0) * width + c.x + c0) * 4;
    for (long long col = c0; col < c1; ++col, from += step, to += 4) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
      to[3] = 255;
    }
  }
  return true;
}

}  // namespace

bool read_mosaic_rows(MosaicRowReader& reader, int y, int rows, uint8_t* rgba) {
  const long long width = reader.plan.grid.width, y1 = static_cast<long long>(y) + rows;
  auto read = [&](long long x0, long long x1, long long top, long long bottom) {
    return reader.mosaic.RasterIO(GF_Read, static_cast<int>(x0), static_cast<int>(top),
                                  static_cast<int>(x1 - x0), static_cast<int>(bottom - top),
                                  rgba + ((top - y) * width + x0) * 4, static_cast<int>(x1 - x0),
                                  static_cast<int>(bottom - top), GDT_Byte, 4, nullptr, 4,
                                  width * 4, 1, nullptr) == CE_None;
  };
  // Where other tiles draw over much of the rows, the dataset reads them all.
  long long other = 0;
  for (const auto& d : reader.drawn)
    if (d.y0 < y1 && d.y1 > y)
      other += (d.x1 - d.x0) * (std::min(d.y1, y1) - std::max<long long>(d.y0, y));
  if (other * 2 > width * rows) return read(0, width, y, y1);
  std::memset(rgba, 0, static_cast<size_t>(width) * rows * 4);
  for (const auto& c : reader.copies) {
    const long long r0 = std::max<long long>(0, y - c.y);
    const long long r1 = std::min<long long>(c.tile->height, y1 - c.y);
    if (r0 < r1 && !copy_rows(reader, c, r0, r1, y, rgba)) return false;
  }
  for (const auto& d : reader.drawn)
    if (d.y0 < y1 && d.y1 > y &&
        !read(d.x0, d.x1, std::max<long long>(d.y0, y), std::min(d.y1, y1)))
      return false;
  return true;
}
