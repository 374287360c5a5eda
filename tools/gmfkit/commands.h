// gmfkit's subcommands: each one library road from the command line. A
// handler takes the arguments after the subcommand's name (their count
// already checked against the command table) and returns the exit status.
#pragma once

#include <string>
#include <vector>

#include "format_gmf.h"

using Args = std::vector<std::string>;

// Exit status of a handler that finds its arguments malformed (after its
// message on standard error); main then adds the subcommand's usage.
inline constexpr int kUsageError = 2;

int gmfkit_list(const Args& args);        // IN.gmf
int gmfkit_footprints(const Args& args);  // IN.gmf OUT.geojson ("-": standard output)
// INDEX arguments (extract, subset): a decimal index "7" or an inclusive
// range "3-5" ("5-3" runs downwards); other text is a usage error
// ("bad tile index %s").
int gmfkit_extract(const Args& args);  // IN.gmf DIR [INDEX...]
int gmfkit_pack(const Args& args);     // LIST.kal IMAGEDIR OUT.gmf
int gmfkit_subset(const Args& args);   // IN.gmf OUT.gmf INDEX...
int gmfkit_merge(const Args& args);    // A.gmf B.gmf OUT.gmf
int gmfkit_select(const Args& args);   // IN.gmf AREAS.ovl OUT.gmf
int gmfkit_kal(const Args& args);      // IN.gmf DIR
// One world file per placeable tile, with a .prj and an IMAGE.aux.xml
// (WGS 84) beside it.
int gmfkit_worldfile(const Args& args);  // IN.gmf DIR

// ---------------------------------------------------------------------------
// Pieces of the handlers that have rules of their own.

// The six world-file values of a tile, for pixel centres: A, D, B, E, C, F.
// A two-point tile is placed north-up from its two points (pixel edges, as
// below) when they differ in both pixel coordinates and both degrees. A four-point tile is first
// normalised (on a copy): its NW, NE and SW corners lie at pixel edges (0,0), (W,0) and (0,H)
// (normalisation extrapolates east and south to the far image edges); when
// normalisation fails its first three points are taken as stored, as are the
// three points of a three-point tile. C and F are then moved from the pixel
// edge (0,0) to the centre of the top-left pixel, (0.5, 0.5).
// @return false for a two-point tile that cannot be placed so, and when the
//         values are not finite (the points lie on one line).
bool tile_world_file(const GmfTile& tile, double out[6]);

// The text as a JSON string literal: quotes, backslash and control
// characters escaped; the UTF-8 text passes through.
std::string json_string(const std::string& text);
