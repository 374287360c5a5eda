// kmz: a KML super-overlay in one zip file, from a map in WGS 84 and its
// overviews. Laid out as GDAL's KMLSUPEROVERLAY writer lays it out (so that
// GDAL reads it back): doc.kml, then LEVEL/COLUMN/ROW.{png,jpg} and .kml,
// level 0 one tile showing the whole map, each level below it twice as
// many tiles a side, rows counted from the south. The tiles are encoded on
// every core and stored in the zip as they are; the KML is compressed.
#pragma once

#include <string>

#include <gdal.h>

#include "export.h"

// The pyramid of a `width` x `height` map: its finest level (level 0 shows
// the whole map) and the pixels of one tile.
struct KmzPyramid {
  int finest = 0;
  int tile_width = 1, tile_height = 1;
};

// The pyramid GDAL's writer gives such a map: the long side halved while it
// is longer than 400 pixels, the tile the map's size divided by 2^finest
// (the last columns and the first rows of a map whose size does not divide
// are left out, as there).
KmzPyramid kmz_pyramid(long long width, long long height);

struct KmzOptions {
  std::string name;         // the document's name (not escaped; written as XML text)
  std::string description;  // "" for none
  TileFormat tile_format = TileFormat::kAuto;  // auto, png or jpeg (tile_encode.h)
  int quality = 75;                            // JPEG
  int threads = 1;
  // The levels written: `coarsest` to `finest` of the pyramid (0 and
  // kmz_pyramid's finest by default). Where `coarsest` > 0 the document
  // links every tile of that level.
  int coarsest = 0, finest = -1;
};

// Writes the KMZ to `path` (the zip through GDAL's CPL zip writer) from
// `levels`, a 4-band RGBA GeoTIFF in WGS 84, north up, with overviews of
// factors 2, 4, 8, ... down to the whole map. Tiles with no visible pixel
// are left out, with their KML. Worker threads open `levels` again by its
// name, read-only.
// @return false on failure, GDAL's message out; `path` is then half written.
bool write_kmz_file(GDALDatasetH levels, const std::string& path, const KmzOptions& options,
                    GDALProgressFunc progress, void* progress_data);
