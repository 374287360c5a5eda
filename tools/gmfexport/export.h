// export: a GMF map written through GDAL as a VRT mosaic, a Cloud Optimized
// GeoTIFF, a GeoPackage, an MBTiles file, a KMZ super-overlay, a picture
// or a folder of web tiles with a viewer page.
#pragma once

#include <string>
#include <utility>
#include <vector>

enum class OutputFormat { kVrt, kCog, kGpkg, kMbtiles, kKmz, kPng, kJpeg, kXyz };
enum class TileFormat { kAuto, kPng, kJpeg, kWebp };

struct ExportOptions {
  OutputFormat format = OutputFormat::kVrt;
  std::string resampling = "nearest";           // full resolution (turned and scaled tiles)
  std::string overview_resampling = "average";  // overviews, pyramids, pictures
  TileFormat tile_format = TileFormat::kAuto;   // KMZ, MBTiles, GeoPackage, web tiles
  int quality = 75;                             // JPEG quality, 1 to 100
  int size = 1024;                              // picture: pixels on the long side
  int threads = 1;                              // main sets the number of cores
  bool quiet = false;
  int tile_size = 256;               // MBTiles, GeoPackage and web tiles: 256 or 512
  int min_zoom = -1, max_zoom = -1;  // MBTiles and web tile zoom levels; -1: the map's own
  bool overzoom = false;             // a max_zoom finer than the map's own is wanted
  bool has_bounds = false;           // clip to west, south, east, north (degrees)
  double bounds[4] = {};
  std::string bounds_text;                     // --bounds as given, for messages
  std::string name, description, attribution;  // name "" : the input file's stem
  std::string compress;                        // .tif: DEFLATE (""), ZSTD, LZW, JPEG or WEBP
  std::vector<std::pair<std::string, std::string>> creation;  // --co KEY=VALUE, in order
};

// Reads the GMF file `in` and writes `out` in options.format. Messages go to
// standard error; a progress bar too, when it is a terminal and not quiet.
// `out` is written beside itself and renamed into place; on failure nothing
// is left behind and an earlier file at `out` stays as it was. A folder of
// web tiles replaces only a new name, an empty folder or an earlier such
// folder (web_folder_open).
// @return the exit status: 0 on success, 1 after a message.
int export_map(const std::string& in, const std::string& out, const ExportOptions& options);
