// web_tiles: the map cut into Web Mercator tiles of the XYZ grid (EPSG:3857,
// zoom z has 2^z x 2^z tiles, y counted from the north), every zoom level of
// a range, encoded on every core and handed to a sink: what MBTiles files and
// folders of web tiles are written from.
#pragma once

#include <functional>
#include <string>

#include <gdal.h>

#include "tile_encode.h"

// The map's pixels in the XYZ pixel grid of one zoom: whole pixels counted
// from the grid's north-west corner, as GDAL's MBTiles writer places a map.
struct WebWindow {
  long long x = 0, y = 0, width = 0, height = 0;
};

// Where `map` falls in the pixel grid of `zoom` with tiles of `tile_size`.
// @return false when the map cannot be transformed to Web Mercator.
bool web_window(GDALDatasetH map, int zoom, int tile_size, WebWindow& window);

struct WebTileJob {
  int min_zoom = 0, max_zoom = 0;
  int tile_size = 256;
  TileEncoding encoding;
  std::string resampling = "nearest";           // the map warped into the max_zoom grid
  std::string overview_resampling = "average";  // every lower zoom from the one above
  int threads = 1;
  std::string scratch_folder;  // the scratch GeoTIFFs go here (and are removed)
  GDALProgressFunc progress = nullptr;
  void* progress_data = nullptr;
};

// Warps `map` (RGBA, band 4 alpha) into the tile grid of job.max_zoom, makes
// every lower zoom down to job.min_zoom from the one above (2 x 2 pixels a
// pixel), and hands every tile with a visible pixel, encoded as
// job.encoding says, to `sink`. Tiles are read and encoded on job.threads
// threads; the pixels pass through uncompressed scratch GeoTIFFs in
// job.scratch_folder, removed before returning.
// @return false when GDAL fails (its message is out) or the sink returned
//   false.
bool write_web_tiles(GDALDatasetH map, const WebTileJob& job, const WebTileSink& sink);
