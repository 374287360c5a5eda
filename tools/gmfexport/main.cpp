// gmfexport: a GMF map as a file every GIS, virtual globe and phone map app
// opens, written through GDAL. The output format follows OUT's extension.
#include <algorithm>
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
#define GMF_VERSION "unknown"
#endif

namespace {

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
      "  .png .jpg  a picture of the whole map\n"
      "\n"
      "Options:\n"
      "  --format F               vrt, tif, gpkg, mbtiles, kmz, png or jpg\n"
      "  --resampling M           full resolution: nearest (default), bilinear, cubic,\n"
      "                           cubicspline, lanczos, average, mode\n"
      "  --overview-resampling M  overviews, zoom levels and pictures: average (default)\n"
      "  --tile-format T          auto (default), png or jpeg: tiles of .kmz, .mbtiles\n"
      "                           and .gpkg; auto is PNG where a tile has transparency\n"
      "  --quality N              JPEG quality 1 to 100 (default 75)\n"
      "  --size N                 picture: pixels on the long side (default 1024)\n"
      "  --threads N              GDAL worker threads (default: one per core)\n"
      "  --quiet                  no progress bar\n"
      "  --help, --version\n",
      out);
}

bool parse_int(const std::string& text, int lo, int hi, int& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  value = static_cast<int>(v);
  return true;
}

bool parse_format(std::string f, OutputFormat& format) {
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (f == "vrt") format = OutputFormat::kVrt;
  else if (f == "tif" || f == "tiff" || f == "cog") format = OutputFormat::kCog;
  else if (f == "gpkg") format = OutputFormat::kGpkg;
  else if (f == "mbtiles") format = OutputFormat::kMbtiles;
  else if (f == "kmz") format = OutputFormat::kKmz;
  else if (f == "png") format = OutputFormat::kPng;
  else if (f == "jpg" || f == "jpeg") format = OutputFormat::kJpeg;
  else return false;
  return true;
}

bool known_resampling(const std::string& m) {
  for (const char* k : {"nearest", "bilinear", "cubic", "cubicspline", "lanczos", "average", "mode"})
    if (m == k) return true;
  return false;
}

int usage_error(const char* message, const std::string& what) {
  if (message) std::fprintf(stderr, "%s%s\n", message, what.c_str());
  print_usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ExportOptions options;
  // Compression and warping share the work between threads; on two cores
  // that halves the time of a large GeoTIFF (bench/RESULTS.md).
  options.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u));
  std::vector<std::string> files;
  bool format_given = false;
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
    if (arg == "--") {
      for (++i; i < argc; ++i) files.push_back(argv[i]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {  // "-" alone is a name too
      files.push_back(arg);
      continue;
    }
    if (arg[1] != '-') return usage_error("unknown option ", arg);
    std::string value;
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
      if (value == "auto") options.tile_format = TileFormat::kAuto;
      else if (value == "png") options.tile_format = TileFormat::kPng;
      else if (value == "jpeg" || value == "jpg") options.tile_format = TileFormat::kJpeg;
      else return usage_error("unknown tile format ", value);
    } else if (arg == "--quality") {
      if (!parse_int(value, 1, 100, options.quality))
        return usage_error("--quality takes 1 to 100, not ", value);
    } else if (arg == "--size") {
      if (!parse_int(value, 1, 65535, options.size))
        return usage_error("--size takes 1 to 65535, not ", value);
    } else if (arg == "--threads") {
      if (!parse_int(value, 1, 256, options.threads))
        return usage_error("--threads takes 1 to 256, not ", value);
    } else {
      return usage_error("unknown option ", arg);
    }
  }
  if (files.size() != 2) return usage_error(nullptr, "");
  if (!format_given) {
    const std::string& out = files[1];
    const size_t dot = out.rfind('.');
    const size_t slash = out.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        !parse_format(out.substr(dot + 1), options.format))
      return usage_error("can't tell the format from the name ", out + " (use --format)");
  }
  try {
    return export_map(files[0], files[1], options);
  } catch (const std::bad_alloc&) {
    std::fputs("out of memory\n", stderr);
    return 1;
  }
}
