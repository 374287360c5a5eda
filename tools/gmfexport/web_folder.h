// web_folder: a folder of web tiles, {z}/{x}/{y}.png (or .jpg, .webp) in
// the XYZ scheme (rows counted from the north), with index.html, a viewer
// page that shows the map over the outlines of its tiles from a double
// click: no server, no network, Leaflet copied beside it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tile_encode.h"

struct PendingFolder;  // output.h

// What the viewer page shows besides the tiles.
struct WebPage {
  std::string name, description, attribution;       // plain text, UTF-8
  double west = 0, south = 0, east = 0, north = 0;  // the map's extent, degrees
  int tile_size = 256;                              // pixels of a tile's side
  // The outline of every tile placed on the map, each as its four corners
  // (longitude, latitude) in image order: top-left, top-right, bottom-right,
  // bottom-left.
  struct Footprint {
    std::string name;
    double corners[8] = {};
  };
  std::vector<Footprint> footprints;
};

// Where Leaflet's files are: $GMF_LEAFLET_DIR, else Debian's libjs-leaflet
// (/usr/share/javascript/leaflet).
std::string leaflet_folder();

// Whether `folder` holds what the page needs of Leaflet (leaflet.js,
// leaflet.css and its images folder).
bool leaflet_complete(const std::string& folder);

// Whether `relative`, an entry of an existing output folder, is one that a
// folder of web tiles holds: index.html, leaflet/ and the files in it, and
// zoom/column/row.png|jpg|webp folders and files (numbers only). A folder
// holding nothing else may be replaced by a new run.
bool web_folder_entry(const std::string& relative, bool folder);

// Writes the folder of web tiles into `tree` (an empty folder): runs
// `make_tiles`, which hands every tile to the sink it is given, writes each
// tile under z/x/y.EXT, then index.html and Leaflet's files from
// `leaflet`. Tiles of one map may be of different formats (--tile-format
// auto); the page knows each tile's file.
// @return false after a message on standard error naming the file inside
//         the folder (or after make_tiles failed, which gives its own).
bool write_web_folder(const std::string& tree, const WebPage& page, const std::string& leaflet,
                      const std::function<bool(const WebTileSink&)>& make_tiles);

// Opens the folder output `out` for the web tiles of the input `in`: a new
// name, an empty folder, or a folder holding only what an earlier run
// wrote there (web_folder_entry), which the new one replaces when it is
// complete. Refused, before any work, when it is no folder, holds anything
// else, or holds the input file.
// @return false after a message naming the output (and the entry in the
//         way); nothing is created then.
bool web_folder_open(PendingFolder& folder, const std::string& out, const std::string& in);

// Puts the tree written into folder.tree in place (pending_folder_commit).
// @return false after a message; nothing is left behind, and an earlier
//         folder stays as it was.
bool web_folder_commit(PendingFolder& folder);
