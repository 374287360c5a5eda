// gmfimport: any map GDAL reads (GeoTIFF, a scan with a world file,
// GeoPackage, MBTiles, a .vrt...) in any coordinate system, cut into tiles
// and written as a GMF map.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "import.h"
#include "output.h"

#ifndef GMF_VERSION
// Used only when the build defines no GMF_VERSION, so --version still prints a version word.
#define GMF_VERSION "unknown"
#endif

namespace {

// Printed on standard output for --help and on standard error after every usage error.
const char kUsage[] =
    "gmfimport, any map GDAL reads as a GMF map\n"
    "\n"
    "Usage: gmfimport [OPTIONS] IN OUT.gmf\n"
    "\n"
    "IN is anything GDAL opens with georeferencing and a coordinate system; it is\n"
    "cut into tiles named STEM_rROW_cCOL.EXT, each calibrated at its corners in\n"
    "WGS 84 longitude and latitude.\n"
    "\n"
    "Options:\n"
    "  --tile-size N       pixels on a tile's side, 16 to 4096 (default 256)\n"
    "  --tile-format T     bmp (default: 24-bit, or 8-bit where IN has a palette),\n"
    "                      png or jpg\n"
    "  --quality N         JPEG quality 1 to 100 (default 75)\n"
    "  --warp              reproject IN to WGS 84 first: north-up tiles\n"
    "  --resampling M      of --warp: nearest (default), bilinear, cubic,\n"
    "                      cubicspline, lanczos, average, mode\n"
    "  --background C      under transparency and nodata in BMP and JPEG tiles:\n"
    "                      white (default), black, #RRGGBB or R,G,B\n"
    "  --keep-empty        keep tiles that are wholly transparent or nodata\n"
    "  --bounds W,S,E,N    import only this box, in degrees\n"
    "  --name STEM         the tiles' name stem (default: OUT's name)\n"
    "  --quiet             no progress bar and no summary\n"
    "  --help, --version\n";

// Status 2 sets a bad command line apart from import_map's 1 for a failed run. An empty message
// prints the usage alone, as when the file count is wrong.
int usage_error(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// A whole number lo..hi written in plain digits.
bool whole_number(const std::string& text, int lo, int hi, int& value) {
  // Plain digits only, so signs, spaces and "+" are refused. The six-digit cap keeps atoi within
  // int before the range test: "0256" gives 256 and passes, while "70000" parses but fails
  // 16..4096.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::atoi(text.c_str());
  return value >= lo && value <= hi;
}

// Numbers separated by commas, each read whole.
bool numbers(const std::string& text, std::vector<double>& values) {
  values.clear();
  size_t start = 0;
  for (;;) {
    // With no comma left, substr(start, npos - start) takes the rest of the text.
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma - start);
    char* end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    // An empty part refuses "1,,2" and a trailing comma; the end check refuses "3x"; isfinite
    // refuses "inf" and "nan". strtod still skips leading spaces, so " 1" is read.
    if (part.empty() || *end != '\0' || !std::isfinite(v)) return false;
    values.push_back(v);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool colour(const std::string& text, unsigned char rgb[3]) {
  if (text == "white" || text == "black") {
    rgb[0] = rgb[1] = rgb[2] = text == "white" ? 255 : 0;
    return true;
  }
  if (text.size() == 7 && text[0] == '#' &&
      text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
    // The seven-character check leaves at most six hex digits: "#ff8000" gives 0xff8000, cut by
    // the casts into 255, 128 and 0.
    const unsigned long v = std::strtoul(text.c_str() + 1, nullptr, 16);
    rgb[0] = static_cast<unsigned char>(v >> 16), rgb[1] = static_cast<unsigned char>(v >> 8),
    rgb[2] = static_cast<unsigned char>(v);
    return true;
  }
  std::vector<double> v;
  if (!numbers(text, v) || v.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    // The range is tested before the cast, and a fraction such as 12.5 is refused rather than
    // truncated.
    if (v[i] < 0 || v[i] > 255 || v[i] != static_cast<int>(v[i])) return false;
    rgb[i] = static_cast<unsigned char>(v[i]);
  }
  return true;
}

bool resampling_known(const std::string& m) {
  for (const char* k :
       {"nearest", "bilinear", "cubic", "cubicspline", "lanczos", "average", "mode"})
    if (m == k) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ImportOptions options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Acts the moment it is seen, so any arguments after it are never checked.
    if (arg == "--help" || arg == "-h") return std::fputs(kUsage, stdout), stdout_status();
    if (arg == "--version")
      return std::fputs("gmfimport " GMF_VERSION "\n", stdout), stdout_status();
    // Everything after "--" is a file, even a name starting with "--".
    if (arg == "--") {
      for (++i; i < argc; ++i) files.push_back(argv[i]);
      break;
    }
    // A lone "-" and any single-dash word other than "-h" count as files.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      files.push_back(arg);
      continue;
    }
    // These three options take no value, so they are handled before a value is read; the
    // conditional picks which member to set.
    if (arg == "--quiet" || arg == "--warp" || arg == "--keep-empty") {
      (arg == "--quiet"  ? options.quiet
       : arg == "--warp" ? options.warp
                         : options.keep_empty) = true;
      continue;
    }
    std::string value;
    // Takes both "--opt=value" and "--opt value". In the second form the next argument is consumed
    // even if it starts with "--".
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage_error("missing value for " + arg);
    }
    if (arg == "--tile-size") {
      if (!whole_number(value, 16, 4096, options.tile_size))
        return usage_error("--tile-size takes 16 to 4096, not " + value);
    } else if (arg == "--tile-format") {
      if (value == "bmp")
        options.format = TileImageFormat::kBmp;
      else if (value == "png")
        options.format = TileImageFormat::kPng;
      else if (value == "jpg" || value == "jpeg")
        options.format = TileImageFormat::kJpeg;
      else
        return usage_error("unknown tile format " + value);
    } else if (arg == "--quality") {
      if (!whole_number(value, 1, 100, options.quality))
        return usage_error("--quality takes 1 to 100, not " + value);
    } else if (arg == "--resampling") {
      if (!resampling_known(value)) return usage_error("unknown resampling " + value);
      options.resampling = value;
    } else if (arg == "--background") {
      if (!colour(value, options.background)) return usage_error("unknown colour " + value);
    } else if (arg == "--bounds") {
      std::vector<double> b;
      // NaN never reaches this test, since numbers refuses it. Longitudes may run from -360 to
      // 360, past ±180; "10,45,11,46" passes and "11,45,10,46" fails W < E.
      if (!numbers(value, b) || b.size() != 4 || !(b[0] < b[2]) || !(b[1] < b[3]) || b[0] < -360 ||
          b[2] > 360 || b[1] < -90 || b[3] > 90)
        return usage_error("--bounds takes W,S,E,N in degrees (W < E, S < N), not " + value);
      std::copy(b.begin(), b.end(), options.bounds);
      options.has_bounds = true;
    } else if (arg == "--name") {
      // The two-character string holds a real NUL, which a plain literal would end at.
      if (value.empty() || value.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return usage_error("--name takes a name without \"/\", not \"" + value + "\"");
      options.name = value;
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  // Exactly IN and OUT are needed; any other count prints only the usage.
  if (files.size() != 2) return usage_error("");
  // An allocation failure anywhere in the import ends with a message and status 1, the same status
  // import_map gives after its own messages.
  try {
    return import_map(files[0], files[1], options);
  } catch (const std::bad_alloc&) {
    std::fputs("out of memory\n", stderr);
    return 1;
  }
}
