// tiles_from_mbtiles: web tiles read back from an MBTiles file that the
// MBTiles writer made, for the folder of web tiles.
#pragma once

#include <string>

#include "export.h"
#include "web_folder.h"

// Reads every tile of the MBTiles file `path` (as GDAL's MBTiles writer
// made it), encodes it as `format` and `quality` say (tile_encode) on
// `threads` threads, and hands each tile with a visible pixel to `sink`,
// its row counted from the north (the file counts from the south).
// @return false after GDAL's message, or when the sink returned false.
bool mbtiles_to_web_tiles(const std::string& path, TileFormat format, int quality, int threads,
                          const WebTileSink& sink);
