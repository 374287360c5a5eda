/*
 * Rebuilds web tiles from an MBTiles file. Every stored tile is read through GDAL's SQLite vector
 * driver, decoded to RGBA, re-encoded with tile_encode and handed to a sink with its row flipped
 * to count from the north. Rows are read on the calling thread in batches of 64. Each batch goes
 * through for_each_tile, whose threads decode and encode and whose calling thread hands the tiles
 * on in index order.
 */
#include "tiles_from_mbtiles.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_api.h>

#include "tile_encode.h"

namespace {

struct StoredTile {
  int z = 0, x = 0, y = 0;  // y from the north
  std::string bytes;
};

// The pixels of an encoded tile (gray, gray and alpha, RGB or RGBA, or a
// palette) as RGBA.
bool decode(const std::string& bytes, TileImage& image) {
  // Each call gets its own /vsimem/ name from the atomic counter. FALSE means the memory file does
  // not own the bytes, which must outlive it. The handle is closed at once, and the file stays
  // until VSIUnlink.
  static std::atomic<unsigned long> counter{0};
  const std::string name = "/vsimem/gmfexport-stored-" + std::to_string(counter++);
  VSILFILE* f = VSIFileFromMemBuffer(
      name.c_str(), reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())), bytes.size(), FALSE);
  if (!f) return false;
  VSIFCloseL(f);
  GDALDatasetH tile = GDALOpen(name.c_str(), GA_ReadOnly);
  bool ok = tile != nullptr;
  if (ok) {
    image.width = GDALGetRasterXSize(tile);
    image.height = GDALGetRasterYSize(tile);
    const int bands = GDALGetRasterCount(tile);
    // The buffer is filled with 255 so alpha is opaque where no band supplies it. map_bands is
    // 1,1,1,0 for gray; 1,1,1,2 for gray and alpha; 1,2,3,0 for RGB; and 1,2,3,4 for RGBA. A 0
    // leaves that channel unread.
    image.rgba.assign(size_t(image.width) * image.height * 4, 255);
    GDALColorTableH palette =
        bands == 1 ? GDALGetRasterColorTable(GDALGetRasterBand(tile, 1)) : nullptr;
    const int map_bands[4] = {1, bands >= 3 ? 2 : 1, bands >= 3 ? 3 : 1,
                              bands == 2 || bands == 4 ? bands : 0};
    for (int b = 0; b < 4 && ok; ++b)
      if (map_bands[b])
        ok = GDALRasterIO(GDALGetRasterBand(tile, map_bands[b]), GF_Read, 0, 0, image.width,
                          image.height, image.rgba.data() + b, image.width, image.height, GDT_Byte,
                          4, 4 * image.width) == CE_None;
    if (ok && palette)  // each index, read into every channel, through the palette
      for (size_t i = 0; i < image.rgba.size(); i += 4) {
        // An index with no palette entry becomes 0 in all four channels.
        const GDALColorEntry* c = GDALGetColorEntry(palette, image.rgba[i]);
        const short entry[4] = {c ? c->c1 : short(0), c ? c->c2 : short(0), c ? c->c3 : short(0),
                                c ? c->c4 : short(0)};
        for (int k = 0; k < 4; ++k) image.rgba[i + k] = static_cast<uint8_t>(entry[k]);
      }
    GDALClose(tile);
  }
  VSIUnlink(name.c_str());
  return ok;
}

}  // namespace

bool mbtiles_to_web_tiles(const std::string& path, TileFormat format, int quality, int threads,
                          const WebTileSink& sink) {
  const char* const sqlite[] = {"SQLite", nullptr};
  GDALDatasetH db = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, sqlite, nullptr, nullptr);
  if (!db) return false;
  OGRLayerH all = GDALDatasetExecuteSQL(
      db, "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles", nullptr, nullptr);
  if (!all) {
    GDALClose(db);
    return false;
  }
  TileEncoding how;
  how.format = format;
  how.quality = quality;
  // Read on this thread a batch at a time (memory stays bounded), decoded
  // and encoded on every thread, handed on in order.
  std::vector<StoredTile> batch;
  const auto flush = [&] {
    const bool ok = for_each_tile(
        batch.size(), threads,
        [&](size_t i, EncodedTile& out) {
          TileImage image;
          return decode(batch[i].bytes, image) && encode_tile(image, how, out);
        },
        [&](size_t i, EncodedTile& tile) {
          // An empty extension marks a tile with no visible pixel, which is skipped without
          // calling the sink.
          return tile.extension.empty() || sink(batch[i].z, batch[i].x, batch[i].y, tile);
        });
    batch.clear();
    return ok;
  };
  bool ok = true;
  for (OGRFeatureH f; ok && (f = OGR_L_GetNextFeature(all)) != nullptr; OGR_F_Destroy(f)) {
    StoredTile t;
    t.z = OGR_F_GetFieldAsInteger(f, 0);
    t.x = OGR_F_GetFieldAsInteger(f, 1);
    // MBTiles rows count from the south: at zoom 3, stored row 0 becomes y = 8 - 1 - 0 = 7.
    t.y = (1 << t.z) - 1 - OGR_F_GetFieldAsInteger(f, 2);
    int size = 0;
    const GByte* bytes = OGR_F_GetFieldAsBinary(f, 3, &size);
    if (!bytes) {
      // continue still runs OGR_F_Destroy, and the loop then ends because ok is false.
      ok = false;
      continue;
    }
    t.bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    batch.push_back(std::move(t));
    if (batch.size() >= 64) ok = flush();
  }
  if (ok && !batch.empty()) ok = flush();
  GDALDatasetReleaseResultSet(db, all);
  GDALClose(db);
  return ok;
}
