// import: any raster GDAL reads, cut into tiles and written as a GMF map.
#pragma once

#include <string>

enum class TileImageFormat { kBmp, kPng, kJpeg };

struct ImportOptions {
  int tile_size = 256;  // pixels on a tile's side
  TileImageFormat format = TileImageFormat::kBmp;
  int quality = 75;                               // JPEG quality, 1 to 100
  bool warp = false;                              // reproject to WGS 84 first
  std::string resampling = "nearest";             // of the warp
  unsigned char background[3] = {255, 255, 255};  // under transparency (BMP, JPEG)
  bool keep_empty = false;                        // keep wholly transparent tiles
  bool has_bounds = false;
  double bounds[4] = {};  // west, south, east, north in degrees
  std::string name;       // tile-name stem; "" = OUT's name
  bool quiet = false;
};

// Reads `in` through GDAL and writes the GMF file `out`: tiles of
// options.tile_size pixels named STEM_rROW_cCOL.EXT, each calibrated with
// four points at its corner pixels in WGS 84 longitude and latitude.
// Everything that can refuse the run (georeferencing, coordinate system,
// the format's limits, an output that is an input) is checked before the
// output is created; the output is written beside itself and renamed into
// place, so a failure leaves nothing behind and an earlier file as it was.
// Messages go to standard error; a progress bar too, when it is a terminal
// and not quiet.
// @return the exit status: 0 on success, 1 after a message.
int import_map(const std::string& in, const std::string& out, const ImportOptions& options);
