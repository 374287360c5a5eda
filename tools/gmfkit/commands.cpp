// gmfkit's subcommands. Each handler opens its inputs, takes one library
// road and reports as the library does: its messages on standard error,
// progress and results on standard output. Every output file is written
// beside its target and renamed into place when complete.
#include "commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "format_gmf.h"
#include "format_kal.h"
#include "geotools.h"

namespace {

// Inclusive index ranges as typed; a single index is a range of one.
struct IndexRange {
  int32_t first, last;
};

bool parse_index(const std::string& text, int32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool parse_ranges(const Args& texts, std::vector<IndexRange>& ranges) {
  for (const std::string& text : texts) {
    const size_t dash = text.find('-');
    IndexRange r;
    const bool ok = dash == std::string::npos
                        ? parse_index(text, r.first) && ((r.last = r.first), true)
                        : parse_index(text.substr(0, dash), r.first) &&
                              parse_index(text.substr(dash + 1), r.last);
    if (!ok) {
      std::fprintf(stderr, "bad tile index %s\n", text.c_str());
      return false;
    }
    ranges.push_back(r);
  }
  return true;
}

// Expands the ranges unless they name more tiles than a GMF file can hold
// (then the writers' own refusal, before anything is allocated).
bool expand_ranges(const std::vector<IndexRange>& ranges, std::vector<int32_t>& indices) {
  int64_t total = 0;
  for (const IndexRange& r : ranges) total += std::abs(int64_t{r.last} - r.first) + 1;
  if (total > kGmfMaxTiles) {
    std::fprintf(stderr, "number of tiles = %ld not accepted\n", static_cast<long>(total));
    return false;
  }
  for (const IndexRange& r : ranges) {
    const int32_t step = r.last >= r.first ? 1 : -1;
    for (int32_t i = r.first;; i += step) {
      indices.push_back(i);
      if (i == r.last) break;
    }
  }
  return true;
}

bool all_finite(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// "tile 3 (name)" for messages about one tile.
std::string tile_label(uint32_t index, const GmfTile& tile) {
  return "tile " + std::to_string(index) + " (" + display_name(utf16_to_utf8(tile.name)) + ")";
}

// Every tile's index, in table order.
std::vector<int32_t> every_tile(const GmfMap& map) {
  std::vector<int32_t> all(map.tile_count);
  for (uint32_t i = 0; i < map.tile_count; ++i) all[i] = static_cast<int32_t>(i);
  return all;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules shared by several subcommands

bool tile_world_file(const GmfTile& tile, double out[6]) {
  if (tile.cal_count == 2) {
    // North-up through two points that differ in both directions.
    const CalPoint& a = tile.cal[0];
    const CalPoint& b = tile.cal[1];
    if (std::max({a.x, a.y, b.x, b.y}) > uint32_t{INT32_MAX}) return false;
    const double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
    if (dx == 0 || dy == 0 || b.lon == a.lon || b.lat == a.lat) return false;
    out[0] = (b.lon - a.lon) / dx;
    out[1] = out[2] = 0;
    out[3] = (b.lat - a.lat) / dy;
    out[4] = a.lon - out[0] * a.x + 0.5 * out[0];
    out[5] = a.lat - out[3] * a.y + 0.5 * out[3];
    return all_finite(out, 6);
  }
  if (tile.cal_count < 3 || tile.cal_count > 4) return false;
  CalPoint points[4];
  std::copy(tile.cal, tile.cal + 4, points);
  if (tile.cal_count == 4 && gmf_tile_corners(tile, points)) {
    // The normalised east and south corners lie on the far image edges.
    points[kNorthEast].x = tile.width;
    points[kSouthWest].y = tile.height;
  }
  KalCoords coords;
  KalPixels pixels;
  for (int k = 0; k < 3; ++k) {
    if (points[k].x > uint32_t{INT32_MAX} || points[k].y > uint32_t{INT32_MAX}) return false;
    coords[k][0] = points[k].lon;
    coords[k][1] = points[k].lat;
    pixels[k][0] = static_cast<int32_t>(points[k].x);
    pixels[k][1] = static_cast<int32_t>(points[k].y);
  }
  calibration2worldfile(0, 0, coords, pixels, 0, out);
  // A world file places the centre of the top-left pixel.
  out[4] += 0.5 * (out[0] + out[2]);
  out[5] += 0.5 * (out[1] + out[3]);
  return all_finite(out, 6);
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------
// The subcommands

int gmfkit_list(const Args& args) {
  GmfMap map;
  if (!gmf_open(map, args[0])) return 1;
  map.file.reset();
  all_calibration_points_at_4_corners(map);

  std::puts("index\tname\toffset\tsize\twidth\theight\tpoints\tnorth\tsouth\teast\twest");
  for (uint32_t i = 0; i < map.tile_count; ++i) {
    const GmfTile& t = map.tiles[i];
    std::printf("%lu\t%s\t%lu\t%lu\t%lu\t%lu\t%lu", static_cast<unsigned long>(i),
                display_name(utf16_to_utf8(t.name)).c_str(), static_cast<unsigned long>(t.offset),
                static_cast<unsigned long>(t.size), static_cast<unsigned long>(t.width),
                static_cast<unsigned long>(t.height), static_cast<unsigned long>(t.cal_count));
    if (t.cal_count == 4) {
      const GmfBox box = gmf_corner_box(t.cal);  // as the converter boxes a tile
      std::printf("\t%.8f\t%.8f\t%.8f\t%.8f\n", box.north, box.south, box.east, box.west);
    } else {
      std::puts("\t\t\t\t");
    }
  }
  return stdout_status();
}

int gmfkit_footprints(const Args& args) {
  GmfMap map;
  if (!gmf_open(map, args[0])) return 1;
  map.file.reset();

  // "-" writes the collection to standard output, with no report line.
  const bool to_stdout = args[1] == "-";
  PendingFile out;
  if (!to_stdout) {
    if (output_is_input(args[1], args[0])) return 1;
    if (!pending_file_open(out, args[1])) {
      std::fprintf(stderr, "can't open GeoJSON file %s\n", display_name(args[1]).c_str());
      return 1;
    }
  }
  std::FILE* f = to_stdout ? stdout : out.file.get();
  std::fputs("{\"type\":\"FeatureCollection\",\"features\":[", f);
  uint32_t written = 0;
  for (uint32_t i = 0; i < map.tile_count; ++i) {
    const GmfTile& t = map.tiles[i];
    if (t.cal_count != 4) continue;
    const FootprintRing ring = gmf_tile_ring(t);
    if (!all_finite(ring.lon, 4) || !all_finite(ring.lat, 4)) {
      std::fprintf(stderr, "%s: corners not finite, no footprint\n", tile_label(i, t).c_str());
      continue;
    }
    // Exterior rings run counter-clockwise: positive shoelace area.
    double area2 = 0;
    for (int k = 0; k < 4; ++k)
      area2 += ring.lon[k] * ring.lat[(k + 1) % 4] - ring.lon[(k + 1) % 4] * ring.lat[k];
    int order[5] = {0, 1, 2, 3, 0};
    if (area2 < 0) std::reverse(order, order + 5);

    std::fprintf(f,
                 "%s\n{\"type\":\"Feature\",\"properties\":{\"index\":%lu,\"name\":%s,"
                 "\"width\":%lu,\"height\":%lu,\"size\":%lu},"
                 "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[",
                 written ? "," : "", static_cast<unsigned long>(i),
                 json_string(utf16_to_utf8(t.name)).c_str(), static_cast<unsigned long>(t.width),
                 static_cast<unsigned long>(t.height), static_cast<unsigned long>(t.size));
    for (int k = 0; k < 5; ++k)
      std::fprintf(f, "%s[%.17g,%.17g]", k ? "," : "", ring.lon[order[k]], ring.lat[order[k]]);
    std::fputs("]]}}", f);
    ++written;
  }
  std::fputs("\n]}\n", f);
  if (to_stdout) return stdout_status();
  if (!pending_file_commit(out)) {
    std::fprintf(stderr, "can't write GeoJSON file %s\n", display_name(args[1]).c_str());
    return 1;
  }
  std::printf("wrote %lu footprints to %s\n", static_cast<unsigned long>(written), args[1].c_str());
  return stdout_status();
}

int gmfkit_extract(const Args& args) {
  std::vector<int32_t> chosen;
  const Args index_texts(args.begin() + 2, args.end());
  if (!index_texts.empty()) {
    std::vector<IndexRange> ranges;
    if (!parse_ranges(index_texts, ranges)) return kUsageError;
    if (!expand_ranges(ranges, chosen)) return 1;
  }
  GmfMap map;
  if (!gmf_open(map, args[0])) return 1;
  if (index_texts.empty()) chosen = every_tile(map);
  for (int32_t index : chosen)
    if (!gmf_index_in_range(map, index)) return 1;

  gmf_all_tiles_filename_clean(map);
  OutputNames names;
  names.folder = args[1];
  const std::vector<std::string> images = gmf_plan_image_names(map, chosen, names, true);
  if (output_names_refuse(names, args[0], true)) return 1;
  for (size_t k = 0; k < chosen.size(); ++k) {
    if (!bitmap_from_gmf(map, args[1], static_cast<uint32_t>(chosen[k]), images[k])) {
      std::fputs("failed to write Bitmap ...\n", stderr);
      return 1;
    }
  }
  std::printf("extracted %ld map tiles ...\n", static_cast<long>(chosen.size()));
  return stdout_status();
}

int gmfkit_pack(const Args& args) {
  FilePtr list = open_file(args[0], "r");
  if (!list) {
    std::fprintf(stderr, "can't open KAL list %s\n", args[0].c_str());
    return 1;
  }
  GmfMap map;
  read_kals(list.get(), map);  // 0 for a single record too: that one is packed all the same
  list.reset();
  if (map.tile_count == 0) {
    // Tiles read but none counted: the reader stopped after its own message.
    if (map.tiles.empty()) std::fprintf(stderr, "no KAL records in %s\n", args[0].c_str());
    return 1;
  }
  map.path = args[2];
  if (output_is_input(map.path, args[0])) return 1;
  std::string images = args[1];
  if (!gmf_write_bitmap_from_directory(map, images)) return 1;
  std::printf("packed %lu tiles into %s\n", static_cast<unsigned long>(map.tile_count),
              map.path.c_str());
  return stdout_status();
}

int gmfkit_subset(const Args& args) {
  std::vector<IndexRange> ranges;
  if (!parse_ranges(Args(args.begin() + 2, args.end()), ranges)) return kUsageError;
  std::vector<int32_t> chosen;
  if (!expand_ranges(ranges, chosen)) return 1;
  GmfMap source;
  if (!gmf_open(source, args[0])) return 1;
  GmfMap dest;
  dest.path = args[1];
  if (!copy_gmf_selected_bitmaps(source, dest, chosen.data(), static_cast<int32_t>(chosen.size())))
    return 1;
  std::printf("wrote %lu tiles to %s\n", static_cast<unsigned long>(chosen.size()),
              dest.path.c_str());
  return stdout_status();
}

int gmfkit_merge(const Args& args) {
  GmfMap first, second;
  if (!gmf_open(first, args[0]) || !gmf_open(second, args[1])) return 1;
  GmfMap dest;
  dest.path = args[2];
  if (!copy_gmf_selected_bitmaps_from_2_sources(first, second, dest, nullptr, nullptr, 0, 0))
    return 1;
  std::printf("wrote %lu tiles to %s\n",
              static_cast<unsigned long>(first.tile_count) + second.tile_count, dest.path.c_str());
  return stdout_status();
}

int gmfkit_select(const Args& args) {
  GmfMap source;
  if (!gmf_open(source, args[0])) return 1;
  auto areas = std::make_unique<SelectionAreas>();
  if (!read_ovl_selection_areas(args[1], *areas)) return 1;

  // Only areas with three or more points are polygons; other symbol
  // sections take an area slot with a single point. Each area's box is
  // worked out once, each footprint's box once per tile; the exact test runs
  // only where the boxes meet (boxes apart rule a meeting out).
  std::vector<CoordBox> area_boxes(areas->area_count);
  for (int32_t a = 0; a < areas->area_count; ++a)
    area_boxes[a] =
        coord_box(areas->area_x[a].data(), areas->area_y[a].data(), areas->area_points[a]);
  std::vector<int32_t> chosen;
  for (uint32_t i = 0; i < source.tile_count; ++i) {
    if (source.tiles[i].cal_count != 4) continue;               // no footprint
    const FootprintRing ring = gmf_tile_ring(source.tiles[i]);  // normalised once per tile
    const CoordBox box = coord_box(ring.lon, ring.lat, 4);
    for (int32_t a = 0; a < areas->area_count; ++a) {
      if (boxes_apart(box, area_boxes[a])) continue;
      if (footprint_meets_area(ring, areas->area_x[a].data(), areas->area_y[a].data(),
                               areas->area_points[a])) {
        chosen.push_back(static_cast<int32_t>(i));
        break;
      }
    }
  }
  if (chosen.empty()) {
    std::fprintf(stderr, "no tile meets the areas of %s\n", args[1].c_str());
    return 1;
  }
  GmfMap dest;
  dest.path = args[2];
  if (output_is_input(dest.path, args[1]) ||
      !copy_gmf_selected_bitmaps(source, dest, chosen.data(), static_cast<int32_t>(chosen.size())))
    return 1;
  std::printf("selected %lu of %lu tiles into %s\n", static_cast<unsigned long>(chosen.size()),
              static_cast<unsigned long>(source.tile_count), dest.path.c_str());
  return stdout_status();
}

int gmfkit_kal(const Args& args) {
  GmfMap map;
  if (!gmf_open(map, args[0])) return 1;
  map.file.reset();
  gmf_all_tiles_filename_clean(map);
  // The images the Bitmap lines name are claimed first (as extract names
  // them), then the KAL files, so neither replaces the other.
  OutputNames names;
  names.folder = args[1];
  const std::vector<std::string> images = gmf_plan_image_names(map, every_tile(map), names, false);
  std::vector<std::string> kal_names(map.tile_count);
  for (uint32_t i = 0; i < map.tile_count; ++i) {
    if (images[i].empty()) continue;
    std::string stem = images[i];
    stripextension(stem);
    kal_names[i] = output_name_claim(names, static_cast<long>(i), stem + ".kal");
  }
  if (output_names_refuse(names, args[0], true)) return 1;
  for (uint32_t i = 0; i < map.tile_count; ++i) {
    const GmfTile& tile = map.tiles[i];
    if (!(images[i].empty() ? write_gmf_entry_as_KAL(tile, args[1])
                            : write_gmf_entry_as_KAL(tile, args[1], images[i], kal_names[i])))
      return 1;
  }
  std::printf("wrote %lu KAL files to %s\n", static_cast<unsigned long>(map.tile_count),
              display_name(args[1]).c_str());
  return stdout_status();
}

namespace {

// What the worldfile run does with one tile, worked out before it writes.
struct WorldPlan {
  enum Kind { kTwoPoints, kUnsafe, kNoValues, kWrite } kind = kUnsafe;
  double values[6] = {};
  std::string world, prj, aux;  // the three file names, each claimed
};

// Writes `text` as the folder output folder + name.
// @return false after "can't open world file %s" or "can't write world
//         file %s".
bool write_world_text(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = path_join(folder, name);
  PendingFile out;
  if (!folder_file_open(out, folder, name, true)) {
    std::fprintf(stderr, "can't open world file %s\n", display_name(path).c_str());
    return false;
  }
  std::fputs(text.c_str(), out.file.get());
  if (!pending_file_commit(out)) {
    std::fprintf(stderr, "can't write world file %s\n", display_name(path).c_str());
    return false;
  }
  return true;
}

}  // namespace

int gmfkit_worldfile(const Args& args) {
  GmfMap map;
  if (!gmf_open(map, args[0])) return 1;
  map.file.reset();
  gmf_all_tiles_filename_clean(map);

  // Names first: the images the world files belong to (as extract names
  // them), then each tile's world file, .prj and .aux.xml.
  OutputNames names;
  names.folder = args[1];
  const std::vector<std::string> images = gmf_plan_image_names(map, every_tile(map), names, false);
  std::vector<WorldPlan> plans(map.tile_count);
  for (uint32_t i = 0; i < map.tile_count; ++i) {
    WorldPlan& p = plans[i];
    const bool placed = tile_world_file(map.tiles[i], p.values);
    if (map.tiles[i].cal_count < 3 && !placed) {
      p.kind = WorldPlan::kTwoPoints;
    } else if (images[i].empty()) {
      p.kind = WorldPlan::kUnsafe;
    } else if (!placed) {
      p.kind = WorldPlan::kNoValues;
    } else {
      p.kind = WorldPlan::kWrite;
      std::string stem = images[i];
      stripextension(stem);
      p.world = output_name_claim(names, static_cast<long>(i), world_file_name(images[i]));
      p.prj = output_name_claim(names, static_cast<long>(i), stem + ".prj");
      p.aux = output_name_claim(names, static_cast<long>(i), images[i] + ".aux.xml");
    }
  }
  if (output_names_refuse(names, args[0], true)) return 1;

  // An image name of up to 255 bytes has room for its world file and .prj,
  // but not always for NAME.aux.xml: what fits is written.
  const long name_max = pathconf(args[1].empty() ? "." : args[1].c_str(), _PC_NAME_MAX);
  const size_t longest = name_max > 0 ? static_cast<size_t>(name_max) : 255;
  int status = 0;
  uint32_t written = 0;
  for (uint32_t i = 0; i < map.tile_count; ++i) {
    const GmfTile& tile = map.tiles[i];
    const WorldPlan& p = plans[i];
    switch (p.kind) {
      case WorldPlan::kTwoPoints:
        std::fprintf(stderr, "%s: two calibration points, no world file\n",
                     tile_label(i, tile).c_str());
        continue;
      case WorldPlan::kUnsafe: {
        std::string image;
        gmf_tile_file_name(tile, image);  // prints why
        return 1;
      }
      case WorldPlan::kNoValues:
        std::fprintf(stderr, "%s: calibration points give no world file\n",
                     tile_label(i, tile).c_str());
        status = 1;
        continue;
      case WorldPlan::kWrite: break;
    }
    std::string text;
    for (double v : p.values) {
      char line[64];
      std::snprintf(line, sizeof line, "%.17g\n", v);
      text += line;
    }
    const struct {
      const std::string& name;
      const char* what;
      std::string text;
    } files[] = {{p.world, "world file", text},
                 {p.prj, ".prj file", kWgs84Prj},
                 {p.aux, ".aux.xml file", kWgs84AuxXml}};
    for (const auto& f : files) {
      if (f.name.size() > longest) {
        std::fprintf(stderr, "%s: %s left out, its name would be too long\n",
                     tile_label(i, tile).c_str(), f.what);
        continue;
      }
      if (!write_world_text(args[1], f.name, f.text)) return 1;
    }
    ++written;
  }
  std::printf("wrote %lu world files to %s\n", static_cast<unsigned long>(written),
              args[1].c_str());
  return stdout_status() | status;
}
