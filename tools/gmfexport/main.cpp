// gmfexport: a GMF map as a file every GIS, virtual globe and phone map app
// opens, written through GDAL. The output format follows OUT's extension;
// OUT ending in "/" is a folder of web tiles.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "export.h"
#include "output.h"

#ifndef GMF_VERSION
// --version prints this text when the build does not define GMF_VERSION.
#define GMF_VERSION "unknown"
#endif

namespace {

// Writes the help text to `out`: stdout for --help, stderr after a usage error.
void print_usage(std::FILE* out) {
  std::fputs(
      "gmfexport, a GMF map for every GIS, globe and phone, through GDAL\n"
      "\n"
      "Usage: gmfexport [OPTIONS] IN.gmf OUT\n"
      "\n"
      "OUT's extension chooses the format (--format overrides):\n"
      "  .vrt       a mosaic that reads the tiles in place from IN.gmf\n"
      "  .tif       a Cloud Optimized GeoTIFF with overviews\n"
      "  .gpkg      a GeoPackage raster with overviews\n"
      "  .mbtiles   Web Mercator tiles, every zoom level down to the whole map\n"
      "  .kmz       a KML super-overlay with an overview pyramid, in one file\n"
      "  .png .jpg  a picture of the whole map, with a world file, .prj and .aux.xml\n"
      "  OUT/       a folder of web tiles, OUT/{z}/{x}/{y}.png (XYZ), and index.html,\n"
      "             a page that shows the map and its tiles' outlines, no server\n"
      "             needed\n"
      "\n"
      "Options:\n"
      "  --format F               vrt, tif, gpkg, mbtiles, kmz, png, jpg or xyz (a\n"
      "                           folder of web tiles)\n"
      "  --resampling M           full resolution: nearest (default), bilinear, cubic,\n"
      "                           cubicspline, lanczos, average, mode\n"
      "  --overview-resampling M  overviews, zoom levels and pictures: average (default)\n"
      "  --tile-format T          auto (default), png, jpeg or webp: tiles of .kmz\n"
      "                           (not webp), .mbtiles, .gpkg and web tiles; auto is\n"
      "                           PNG where a tile has transparency (web tiles: each\n"
      "                           tile)\n"
      "  --tile-size N            256 (default) or 512: tiles of .mbtiles, .gpkg and\n"
      "                           web tiles\n"
      "  --quality N              JPEG and WebP quality 1 to 100 (default 75)\n"
      "  --zoom MIN-MAX           zoom levels of .mbtiles, .kmz and web tiles (also\n"
      "                           MIN or -MAX); default: the map's own finest zoom\n"
      "                           down to the one showing it whole\n"
      "  --overzoom               allow a zoom finer than the map's own\n"
      "  --bounds W,S,E,N         only the map inside this box (degrees, WGS 84)\n"
      "  --name TEXT              the map's name (default: IN's name without extension)\n"
      "  --description TEXT       a description of the map for .mbtiles, .gpkg, .kmz\n"
      "                           and the web tiles' page\n"
      "  --attribution TEXT       a credit line for .mbtiles, .gpkg, .kmz and the page\n"
      "  --compress C             .tif: deflate (default), zstd, lzw, jpeg or webp\n"
      "  --co KEY=VALUE           a creation option for GDAL's writer (repeatable; not\n"
      "                           .vrt or .kmz)\n"
      "  --size N                 picture: pixels on the long side (default 1024)\n"
      "  --threads N              GDAL worker threads (default: one per core)\n"
      "  --quiet                  no progress bar\n"
      "  --help, --version\n",
      out);
}

// Accepts only one to nine plain decimal digits, so strtol cannot overflow a long, and a sign, a
// space or a "+" is refused. For example, "-3" fails before strtol is called. The range is
// inclusive. On failure `value` is left as it was.
bool parse_int(const std::string& text, int lo, int hi, int& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  value = static_cast<int>(v);
  return true;
}

// `f` is taken by copy so it can be lowercased; ".TIF" and "--format Tif" both give kCog. The same
// function reads --format and OUT's extension. On an unknown name `format` is left unchanged.
bool parse_format(std::string f, OutputFormat& format) {
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (f == "vrt")
    format = OutputFormat::kVrt;
  else if (f == "tif" || f == "tiff" || f == "cog")
    format = OutputFormat::kCog;
  else if (f == "gpkg")
    format = OutputFormat::kGpkg;
  else if (f == "mbtiles")
    format = OutputFormat::kMbtiles;
  else if (f == "kmz")
    format = OutputFormat::kKmz;
  else if (f == "png")
    format = OutputFormat::kPng;
  else if (f == "jpg" || f == "jpeg")
    format = OutputFormat::kJpeg;
  else if (f == "xyz")
    format = OutputFormat::kXyz;
  else
    return false;
  return true;
}

// An exact, case-sensitive match against the methods the usage text lists.
bool known_resampling(const std::string& m) {
  for (const char* k :
       {"nearest", "bilinear", "cubic", "cubicspline", "lanczos", "average", "mode"})
    if (m == k) return true;
  return false;
}

// "MIN-MAX", "MIN" or "-MAX", zooms 0 to 30.
// @return "" with min/max set (-1 where not given), else what is wrong.
std::string parse_zoom(const std::string& text, int& min, int& max) {
  // Traces: "5-12" gives a="5" and b="12"; "5" has no dash, so max stays -1; "-12" leaves a empty,
  // so min stays -1; "-" leaves both empty and is refused; "5-" fails on the empty b; "1-2-3"
  // fails because b is "2-3".
  const size_t dash = text.find('-');
  const std::string a = text.substr(0, dash);
  const std::string b = dash == std::string::npos ? "" : text.substr(dash + 1);
  min = max = -1;
  if ((!a.empty() && !parse_int(a, 0, 30, min)) ||
      (dash != std::string::npos && !parse_int(b, 0, 30, max)) || (a.empty() && b.empty()))
    return "give MIN-MAX, MIN or -MAX, zooms 0 to 30";
  // Only checked when both ends were given: "3-1" is refused, while "3" or "-1" alone pass.
  if (min >= 0 && max >= 0 && min > max) return "the first zoom must not exceed the second";
  return "";
}

// "WEST,SOUTH,EAST,NORTH" in degrees.
// @return "" with box set, else what is wrong.
std::string parse_bounds(const std::string& text, double box[4]) {
  // Exactly three commas are needed. Parts 0 to 2 must end at a comma and part 3 must not, so
  // "1,2,3" and "1,2,3,4,5" are both refused by the check below.
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text.find(',', start);
    if ((comma == std::string::npos) != (i == 3)) return "give WEST,SOUTH,EAST,NORTH in degrees";
    // For the last part `comma` is npos, so substr takes the rest of the text.
    const std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
    char* end = nullptr;
    box[i] = std::strtod(part.c_str(), &end);
    // strtod must use the whole part. An empty part, trailing text such as "10x", or inf or nan is
    // refused.
    if (part.empty() || *end != '\0' || !std::isfinite(box[i]))
      return "give WEST,SOUTH,EAST,NORTH in degrees";
    // After the last part `comma` is npos and `start` wraps to 0, but the loop ends there.
    start = comma + 1;
  }
  // Together with the order checks below, these two limits keep both latitudes within -90 to 90.
  // For example, south -100 is caught here, and north -95 then fails SOUTH < NORTH.
  if (box[1] < -90 || box[3] > 90) return "latitudes lie between -90 and 90";
  if (box[0] >= box[2]) return "WEST must be less than EAST";
  if (box[1] >= box[3]) return "SOUTH must be less than NORTH";
  return "";
}

// Prints `message` followed by `what`, then the usage text, all on stderr. A null `message` prints
// only the usage. It returns exit status 2, which main passes on.
int usage_error(const char* message, const std::string& what) {
  if (message) std::fprintf(stderr, "%s%s\n", message, what.c_str());
  print_usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Threads default to hardware_concurrency, which may report 0, clamped into the 1 to 256 range
  // that --threads accepts.
  ExportOptions options;
  // Compression and warping share the work between threads; on two cores
  // that halves the time of a large GeoTIFF (bench/RESULTS.md).
  options.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u));
  std::vector<std::string> files;
  bool format_given = false;
  // Options and the two file names may come in any order. The names are collected in `files`.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return stdout_status();
    }
    if (arg == "--version") {
      std::printf("gmfexport %s\n", GMF_VERSION);
      return stdout_status();
    }
    if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
      continue;
    }
    if (arg == "--overzoom") {
      options.overzoom = true;
      continue;
    }
    // Everything after "--" is a file name, even if it starts with "-".
    if (arg == "--") {
      for (++i; i < argc; ++i) files.push_back(argv[i]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {  // "-" alone is a name too
      files.push_back(arg);
      continue;
    }
    // Single-dash options other than -h and -q are refused.
    if (arg[1] != '-') return usage_error("unknown option ", arg);
    std::string value;
    // A value comes after "=" or from the next argument, which is taken even if it starts with
    // "-", so "--zoom -12" works. "--quiet=1" reaches here and ends up as an unknown option.
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage_error("missing value for ", arg);
    }
    if (arg == "--format") {
      if (!parse_format(value, options.format)) return usage_error("unknown format ", value);
      format_given = true;
    } else if (arg == "--resampling" || arg == "--overview-resampling") {
      if (!known_resampling(value)) return usage_error("unknown resampling ", value);
      (arg == "--resampling" ? options.resampling : options.overview_resampling) = value;
    } else if (arg == "--tile-format") {
      if (value == "auto")
        options.tile_format = TileFormat::kAuto;
      else if (value == "png")
        options.tile_format = TileFormat::kPng;
      else if (value == "jpeg" || value == "jpg")
        options.tile_format = TileFormat::kJpeg;
      else if (value == "webp")
        options.tile_format = TileFormat::kWebp;
      else
        return usage_error("unknown tile format ", value);
    } else if (arg == "--quality") {
      if (!parse_int(value, 1, 100, options.quality))
        return usage_error("--quality takes 1 to 100, not ", value);
    } else if (arg == "--size") {
      if (!parse_int(value, 1, 65535, options.size))
        return usage_error("--size takes 1 to 65535, not ", value);
    } else if (arg == "--threads") {
      if (!parse_int(value, 1, 256, options.threads))
        return usage_error("--threads takes 1 to 256, not ", value);
    } else if (arg == "--tile-size") {
      if (value != "256" && value != "512")
        return usage_error("--tile-size takes 256 or 512, not ", value);
      // stoi cannot throw here, because `value` is exactly "256" or "512".
      options.tile_size = std::stoi(value);
    } else if (arg == "--zoom") {
      const std::string wrong = parse_zoom(value, options.min_zoom, options.max_zoom);
      // The whole message is built into `message`, so `what` is empty.
      if (!wrong.empty()) return usage_error(("--zoom " + value + ": " + wrong).c_str(), "");
    } else if (arg == "--bounds") {
      const std::string wrong = parse_bounds(value, options.bounds);
      if (!wrong.empty()) return usage_error(("--bounds " + value + ": " + wrong).c_str(), "");
      options.has_bounds = true;
      // The raw text is kept next to the parsed numbers.
      options.bounds_text = value;
    } else if (arg == "--name" || arg == "--description" || arg == "--attribution") {
      (arg == "--name"          ? options.name
       : arg == "--description" ? options.description
                                : options.attribution) = value;
    } else if (arg == "--compress") {
      std::string c = value;
      for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (c != "DEFLATE" && c != "ZSTD" && c != "LZW" && c != "JPEG" && c != "WEBP")
        return usage_error("--compress takes deflate, zstd, lzw, jpeg or webp, not ", value);
      // Stored in upper case whatever case was given.
      options.compress = c;
    } else if (arg == "--co") {
      const size_t at = value.find('=');
      // An empty key ("=x") or a missing "=" is refused. An empty value ("KEY=") is accepted.
      if (at == 0 || at == std::string::npos)
        return usage_error(("--co " + value + ": give KEY=VALUE").c_str(), "");
      // Repeated keys are all kept, in the order given.
      options.creation.emplace_back(value.substr(0, at), value.substr(at + 1));
    } else {
      return usage_error("unknown option ", arg);
    }
  }
  // Any count other than two file names prints only the usage.
  if (files.size() != 2) return usage_error(nullptr, "");
  if (!format_given) {
    const std::string& out = files[1];
    // The extension must follow the last "/". For example, "maps.d/world" is refused because its
    // dot comes before the slash.
    const size_t dot = out.rfind('.');
    const size_t slash = out.rfind('/');
    // A trailing "/" always means web tiles. A ".xyz" extension is refused, so a folder is named
    // only by its "/".
    if (!out.empty() && out.back() == '/')
      options.format = OutputFormat::kXyz;
    else if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
             !parse_format(out.substr(dot + 1), options.format) ||
             options.format == OutputFormat::kXyz)  // a folder is named by its "/"
      return usage_error("can't tell the format from the name ", out + " (use --format)");
  }
  // Options that the chosen format has no use for are refused, not ignored.
  const OutputFormat f = options.format;
  // Returns 0 when `fits`, else usage_error's 2. Each `if (int e = ...)` below exits with that
  // status.
  const auto only = [&](bool fits, const std::string& option, const char* formats) {
    return fits ? 0 : usage_error((option + " applies to " + formats + " only").c_str(), "");
  };
  const bool web = f == OutputFormat::kXyz;
  const bool tiles = f == OutputFormat::kMbtiles || f == OutputFormat::kGpkg || web;
  // Each check passes when the option is at the value tested here, or when the chosen format uses
  // it.
  if (int e = only(options.compress.empty() || f == OutputFormat::kCog, "--compress", ".tif"))
    return e;
  // --overzoom counts as a zoom option too.
  if (int e = only((options.min_zoom < 0 && options.max_zoom < 0 && !options.overzoom) ||
                       f == OutputFormat::kMbtiles || f == OutputFormat::kKmz || web,
                   "--zoom", ".mbtiles, .kmz and web tiles"))
    return e;
  // Because 256 is the value tested, "--tile-size 256" passes for any format.
  if (int e =
          only(options.tile_size == 256 || tiles, "--tile-size", ".mbtiles, .gpkg and web tiles"))
    return e;
  // .kmz is not in `tiles`, so it refuses webp.
  if (int e = only(options.tile_format != TileFormat::kWebp || tiles, "--tile-format webp",
                   ".mbtiles, .gpkg and web tiles"))
    return e;
  // The .vrt, the .kmz and web tiles are written by gmfexport itself, not
  // by a GDAL driver that would take the options.
  if (int e = only(
          options.creation.empty() || (f != OutputFormat::kVrt && f != OutputFormat::kKmz && !web),
          "--co", ".tif, .gpkg, .mbtiles, .png and .jpg"))
    return e;
  try {
    // export_map's result becomes the exit status.
    return export_map(files[0], files[1], options);
  } catch (const std::bad_alloc&) {
    // Running out of memory exits with 1, apart from usage errors, which exit with 2.
    std::fputs("out of memory\n", stderr);
    return 1;
  }
}
