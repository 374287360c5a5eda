#include "kmz.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>

#include "geotools.h"
#include "tile_encode.h"

namespace {

// The tiles as GDAL's writer cuts them: `pyramid` over the map's pixels,
// and where each level's tiles lie on the ground.
struct Layout {
  KmzPyramid pyramid;
  long long width = 0, height = 0;
  double gt[6] = {};
  int coarsest = 0, finest = 0;
  std::vector<size_t> first;  // index of each written level's first tile, finest first

  size_t count() const { return first.back(); }
  int side(int level) const { return 1 << level; }
  // Source pixels per tile pixel at `level`.
  long long factor(int level) const { return 1ll << (pyramid.finest - level); }
};

struct TileKey {
  int level = 0, column = 0, row = 0;  // row 0 is the southernmost
};

TileKey tile_key(const Layout& l, size_t i) {
  TileKey k;
  size_t at = 0;
  while (i >= l.first[at + 1]) ++at;
  k.level = l.finest - static_cast<int>(at);
  const size_t local = i - l.first[at];
  k.column = static_cast<int>(local / static_cast<size_t>(l.side(k.level)));
  k.row = static_cast<int>(local % static_cast<size_t>(l.side(k.level)));
  return k;
}

struct Box {
  double north, south, east, west;
};

// A tile's box, computed as GDAL's writer does: from the map's south-west
// corner.
Box tile_box(const Layout& l, int level, int column, int row) {
  const double south = l.gt[3] + l.gt[5] * static_cast<double>(l.height), west = l.gt[0];
  const double x = l.gt[1] * static_cast<double>(l.factor(level));
  const double y = -l.gt[5] * static_cast<double>(l.factor(level));
  const int w = l.pyramid.tile_width, h = l.pyramid.tile_height;
  return {south + y * (double(row + 1) * h), south + y * (double(row) * h),
          west + x * (double(column + 1) * w), west + x * (double(column) * w)};
}

// The overview GDAL reads from for a request `factor` times reduced: the
// most reduced one not more than 1.2 times that (GDAL's choice, which
// stops at the first within 1% of it). Null for none.
GDALRasterBandH overview_for(GDALRasterBandH band, double factor) {
  GDALRasterBandH best = nullptr;
  double best_factor = 1;
  for (int i = 0; i < GDALGetOverviewCount(band); ++i) {
    GDALRasterBandH o = GDALGetOverview(band, i);
    const double fx = GDALGetRasterBandXSize(band) / double(GDALGetRasterBandXSize(o));
    const double fy = GDALGetRasterBandYSize(band) / double(GDALGetRasterBandYSize(o));
    const double f = std::min(fx, fy);
    if (f >= factor * 1.2 || f <= best_factor) continue;
    best = o;
    best_factor = f;
    if (f >= factor * 0.99 && f <= factor * 1.01) break;
  }
  return best;
}

// Reads a tile's pixels from the map (its overviews), as GDAL's writer
// reads them: a tile of the finest level in one call, one of a coarser
// level a row at a time, each row from the overview that GDAL picks for it
// at the overview's row and columns nearest to it. Asked for one row at a
// time, GDAL spends more time per call than on the pixels; so where each
// row is a plain run of an overview's pixels (always below the root), the
// rows are picked here as GDAL would pick them, from one read.
bool read_tile(GDALDatasetH ds, const Layout& l, const TileKey& k, TilePixels& tile) {
  const int w = l.pyramid.tile_width, h = l.pyramid.tile_height;
  const long long f = l.factor(k.level);
  const long long x = k.column * f * w;
  const long long y = l.height - (k.row + 1ll) * f * h;
  tile.width = w;
  tile.height = h;
  tile.rgba.assign(size_t(w) * h * 4, 0);
  int bands[4] = {1, 2, 3, 4};
  if (f == 1)
    return GDALDatasetRasterIO(ds, GF_Read, static_cast<int>(x), static_cast<int>(y), w, h,
                               tile.rgba.data(), w, h, GDT_Byte, 4, bands, 4, 4 * w, 1) == CE_None;
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  GDALRasterBandH overview = overview_for(band, double(f));
  GDALDatasetH level = overview ? GDALGetBandDataset(overview) : nullptr;
  if (level && GDALGetRasterCount(level) == 4) {
    const int ow = GDALGetRasterBandXSize(overview), oh = GDALGetRasterBandYSize(overview);
    const double fx = l.width / double(ow), fy = l.height / double(oh);
    const int ox = std::min(ow - 1, static_cast<int>(double(x) / fx + 0.5));
    int columns = std::max(1, static_cast<int>(double(f * w) / fx + 0.5));
    if (ox + columns > ow) columns = ow - ox;
    const int rows = std::max(1, static_cast<int>(double(f) / fy + 0.5));
    if (columns == w && rows == 1) {
      std::vector<int> from(size_t(h), 0);
      for (int r = 0; r < h; ++r)
        from[size_t(r)] = std::min(oh - 1, static_cast<int>(double(y + r * f) / fy + 0.5));
      const int first = from.front(), count = from.back() - first + 1;
      std::vector<uint8_t> run(size_t(w) * count * 4);
      if (GDALDatasetRasterIO(level, GF_Read, ox, first, w, count, run.data(), w, count, GDT_Byte,
                              4, bands, 4, 4 * w, 1) != CE_None)
        return false;
      for (int r = 0; r < h; ++r)
        std::copy_n(run.data() + size_t(from[size_t(r)] - first) * w * 4, size_t(w) * 4,
                    tile.rgba.data() + size_t(r) * w * 4);
      return true;
    }
  }
  for (int r = 0; r < h; ++r)
    if (GDALDatasetRasterIO(ds, GF_Read, static_cast<int>(x), static_cast<int>(y + r * f),
                            static_cast<int>(f * w), static_cast<int>(f),
                            tile.rgba.data() + size_t(r) * w * 4, w, 1, GDT_Byte, 4, bands, 4,
                            4 * w, 1) != CE_None)
      return false;
  return true;
}

// `text` as XML character data. A name or description given on the command
// line may be no UTF-8, or hold characters XML cannot: those become U+FFFD,
// so that the document stays XML a globe opens (lines and tabs stay).
std::string xml_text(const std::string& text) {
  std::u16string units = utf8_to_utf16(text);
  for (char16_t& c : units)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
  char* escaped = CPLEscapeString(utf16_to_utf8(units).c_str(), -1, CPLES_XML);
  std::string s = escaped;
  CPLFree(escaped);
  return s;
}

std::string format(const char* pattern, ...) CPL_PRINT_FUNC_FORMAT(1, 2);
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string s = CPLString().vPrintf(pattern, args);
  va_end(args);
  return s;
}

std::string box_lines(const Box& b, const char* tag, const char* indent) {
  return format(
      "%s<%s>\n%s\t<north>%f</north>\n%s\t<south>%f</south>\n%s\t<east>%f</east>\n"
      "%s\t<west>%f</west>\n%s</%s>\n",
      indent, tag, indent, b.north, indent, b.south, indent, b.east, indent, b.west, indent, tag);
}

const char* const kStyle =
    "\t\t<styleUrl>#hideChildrenStyle</styleUrl>\n"
    "\t\t<Style id=\"hideChildrenStyle\">\n"
    "\t\t\t<ListStyle id=\"hideChildren\">\n"
    "\t\t\t\t<listItemType>checkHideChildren</listItemType>\n"
    "\t\t\t</ListStyle>\n"
    "\t\t</Style>\n";

std::string tile_path(const TileKey& k, const char* extension) {
  return format("%d/%d/%d.%s", k.level, k.column, k.row, extension);
}

// doc.kml: the document, with a link to each tile of the coarsest level
// written (`links`; one, the whole map, by default).
std::string document_kml(const Layout& l, const KmzOptions& o, const std::vector<TileKey>& links) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
      "\t<Document>\n"
      "\t\t<name>" +
      xml_text(o.name) + "</name>\n\t\t<description>" + xml_text(o.description) +
      "</description>\n" + kStyle;
  const Box whole = {l.gt[3], l.gt[3] + l.gt[5] * static_cast<double>(l.height),
                     l.gt[0] + l.gt[1] * static_cast<double>(l.width), l.gt[0]};
  const int min_pixels = l.pyramid.tile_width / 2;  // as GDAL has it, whichever side is longer
  for (const TileKey& k : links) {
    s += "\t\t<NetworkLink>\n\t\t\t<open>1</open>\n\t\t\t<Region>\n";
    s += box_lines(l.coarsest == 0 ? whole : tile_box(l, k.level, k.column, k.row), "LatLonAltBox",
                   "\t\t\t\t");
    s += format(
        "\t\t\t\t<Lod>\n\t\t\t\t\t<minLodPixels>%d</minLodPixels>\n"
        "\t\t\t\t\t<maxLodPixels>-1</maxLodPixels>\n\t\t\t\t</Lod>\n\t\t\t</Region>\n"
        "\t\t\t<Link>\n\t\t\t\t<href>%s</href>\n"
        "\t\t\t\t<viewRefreshMode>onRegion</viewRefreshMode>\n\t\t\t</Link>\n"
        "\t\t</NetworkLink>\n",
        min_pixels, tile_path(k, "kml").c_str());
  }
  return s + "\t</Document>\n</kml>\n";
}

// A tile's KML: its picture and links to the children that were written.
std::string tile_kml(const Layout& l, const TileKey& k, const std::string& extension,
                     const std::vector<TileKey>& children) {
  std::string s = format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
      "xmlns:gx=\"http://www.google.com/kml/ext/2.2\">\n"
      "\t<Document>\n\t\t<name>%s</name>\n",
      tile_path(k, "kml").c_str());
  s += kStyle;
  const Box box = tile_box(l, k.level, k.column, k.row);
  s += "\t\t<Region>\n" + box_lines(box, "LatLonAltBox", "\t\t\t");
  // What GDAL's writer gives: the root shown from a pixel on, the levels
  // above the last two hidden once they fill 2048 pixels.
  s += format(
      "\t\t\t<Lod>\n\t\t\t\t<minLodPixels>%d</minLodPixels>\n"
      "\t\t\t\t<maxLodPixels>%d</maxLodPixels>\n\t\t\t</Lod>\n\t\t</Region>\n"
      "\t\t<GroundOverlay>\n\t\t\t<drawOrder>%d</drawOrder>\n\t\t\t<Icon>\n"
      "\t\t\t\t<href>%d.%s</href>\n\t\t\t</Icon>\n",
      k.level == 0 ? 1 : 128, k.level < l.finest - 1 ? 2048 : -1, k.level, k.row,
      extension.c_str());
  s += box_lines(box, "LatLonBox", "\t\t\t") + "\t\t</GroundOverlay>\n";
  for (const TileKey& c : children) {
    s += format(
        "\t\t<NetworkLink>\n\t\t\t<name>%s</name>\n\t\t\t<Region>\n\t\t\t\t<Lod>\n"
        "\t\t\t\t\t<minLodPixels>128</minLodPixels>\n"
        "\t\t\t\t\t<maxLodPixels>-1</maxLodPixels>\n\t\t\t\t</Lod>\n",
        tile_path(c, extension.c_str()).c_str());
    s += box_lines(tile_box(l, c.level, c.column, c.row), "LatLonAltBox", "\t\t\t\t");
    s += format(
        "\t\t\t</Region>\n\t\t\t<Link>\n\t\t\t\t<href>../../%s</href>\n"
        "\t\t\t\t<viewRefreshMode>onRegion</viewRefreshMode>\n"
        "\t\t\t\t<viewFormat/>\n\t\t\t</Link>\n\t\t</NetworkLink>\n",
        tile_path(c, "kml").c_str());
  }
  return s + "\t</Document>\n</kml>\n";
}

// The zip, written through GDAL: pictures stored as they are (JPEG and PNG
// do not shrink), KML compressed.
struct Zip {
  void* handle = nullptr;
  ~Zip() {
    if (handle) CPLCloseZip(handle);
  }
  bool add(const std::string& name, const std::string& bytes, bool compress) {
    char** options = compress ? nullptr : CSLSetNameValue(nullptr, "COMPRESSED", "NO");
    bool ok = CPLCreateFileInZip(handle, name.c_str(), options) == CE_None;
    CSLDestroy(options);
    if (!ok) return false;
    ok = bytes.empty() ||
         CPLWriteFileInZip(handle, bytes.data(), static_cast<int>(bytes.size())) == CE_None;
    return CPLCloseFileInZip(handle) == CE_None && ok;
  }
  bool close() {
    const bool ok = CPLCloseZip(handle) == CE_None;
    handle = nullptr;
    return ok;
  }
};

}  // namespace

KmzPyramid kmz_pyramid(long long width, long long height) {
  KmzPyramid p;
  const bool wide = width >= height;
  double side = static_cast<double>(wide ? width : height);
  while (side > 400) {
    side /= 2;
    ++p.finest;
  }
  // A map far longer than wide keeps tiles at least a pixel high.
  for (;; side *= 2, --p.finest) {
    const double other = side * static_cast<double>(wide ? height : width) /
                         static_cast<double>(wide ? width : height);
    p.tile_width = static_cast<int>(wide ? side : other);
    p.tile_height = static_cast<int>(wide ? other : side);
    if (p.finest == 0 || (p.tile_width > 0 && p.tile_height > 0)) break;
  }
  p.tile_width = std::max(1, p.tile_width);
  p.tile_height = std::max(1, p.tile_height);
  return p;
}

bool write_kmz_file(GDALDatasetH levels, const std::string& path, const KmzOptions& o,
                    GDALProgressFunc progress, void* progress_data) {
  Layout l;
  l.width = GDALGetRasterXSize(levels);
  l.height = GDALGetRasterYSize(levels);
  if (GDALGetGeoTransform(levels, l.gt) != CE_None) return false;
  l.pyramid = kmz_pyramid(l.width, l.height);
  l.finest = o.finest < 0 ? l.pyramid.finest : std::min(o.finest, l.pyramid.finest);
  l.coarsest = std::clamp(o.coarsest, 0, l.finest);
  l.first = {0};
  for (int z = l.finest; z >= l.coarsest; --z)
    l.first.push_back(l.first.back() + size_t(l.side(z)) * size_t(l.side(z)));

  TileEncoding encoding;
  encoding.format = o.tile_format;
  encoding.quality = o.quality;
  // PNG tiles (a map's edges) at deflate level 3, not GDAL's 6: a tenth of
  // them cost as much as all the JPEG ones at 6; at 3 they take a third
  // as long and are an eighth larger.
  encoding.png_level = 3;
  ReadHandles handles;
  handles.path = GDALGetDescription(levels);
  // Which tiles of each level hold a visible pixel, and so were written.
  std::vector<std::vector<bool>> written(size_t(l.finest) + 1);
  for (int z = l.coarsest; z <= l.finest; ++z)
    written[size_t(z)].assign(size_t(l.side(z)) * size_t(l.side(z)), false);

  // The document comes first in the zip, where a globe looks for it. Below
  // level 0 it links the tiles of the coarsest level that show something:
  // those are looked at first.
  std::vector<TileKey> roots;
  if (l.coarsest == 0) {
    roots.push_back({});
  } else {
    const int n = l.side(l.coarsest);
    std::vector<bool> visible(size_t(n) * n, false);
    std::mutex lock;  // guards `visible`, whose entries share bytes
    if (!for_each_tile(
            size_t(n) * n, o.threads,
            [&](size_t i, EncodedTile&) {
              GDALDatasetH ds = handles.take();
              TilePixels tile;
              const TileKey k = {l.coarsest, static_cast<int>(i / size_t(n)),
                                 static_cast<int>(i % size_t(n))};
              const bool ok = ds && read_tile(ds, l, k, tile);
              if (ds) handles.give(ds);
              bool any = false;
              for (size_t p = 3; ok && p < tile.rgba.size() && !any; p += 4)
                any = tile.rgba[p] != 0;
              std::lock_guard<std::mutex> held(lock);
              visible[i] = any;
              return ok;
            },
            [](size_t, EncodedTile&) { return true; }))
      return false;
    for (int c = 0; c < n; ++c)
      for (int r = 0; r < n; ++r)
        if (visible[size_t(c) * n + r]) roots.push_back({l.coarsest, c, r});
  }

  Zip zip;
  zip.handle = CPLCreateZip(path.c_str(), nullptr);
  if (!zip.handle || !zip.add("doc.kml", document_kml(l, o, roots), true)) return false;

  const size_t count = l.count();
  int last_level = -1, last_column = -1;
  const bool done = for_each_tile(
      count, o.threads,
      [&](size_t i, EncodedTile& out) {
        GDALDatasetH ds = handles.take();
        if (!ds) return false;
        TilePixels tile;
        const bool ok = read_tile(ds, l, tile_key(l, i), tile);
        handles.give(ds);
        return ok && encode_tile(tile, encoding, out);
      },
      [&](size_t i, EncodedTile& tile) {
        const TileKey k = tile_key(l, i);
        // Folders as GDAL's writer has them: each level and column.
        if (k.level != last_level && !zip.add(format("%d/", k.level), "", true)) return false;
        if ((k.level != last_level || k.column != last_column) &&
            !zip.add(format("%d/%d/", k.level, k.column), "", true))
          return false;
        last_level = k.level;
        last_column = k.column;
        if (!tile.bytes.empty()) {
          std::vector<TileKey> children;
          if (k.level < l.finest)
            for (int c = 2 * k.column; c < 2 * k.column + 2; ++c)
              for (int r = 2 * k.row; r < 2 * k.row + 2; ++r)
                if (written[size_t(k.level) + 1][size_t(c) * size_t(l.side(k.level + 1)) + r])
                  children.push_back({k.level + 1, c, r});
          if (!zip.add(tile_path(k, tile.extension.c_str()), tile.bytes, false) ||
              !zip.add(tile_path(k, "kml"), tile_kml(l, k, tile.extension, children), true))
            return false;
          written[size_t(k.level)][size_t(k.column) * size_t(l.side(k.level)) + k.row] = true;
        }
        if (progress) progress(double(i + 1) / double(count), nullptr, progress_data);
        return true;
      });
  return done && zip.close();
}
