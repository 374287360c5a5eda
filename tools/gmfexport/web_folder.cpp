/*
 * Writes a folder of web tiles laid out as zoom/column/row.ext, with an index.html Leaflet viewer
 * and a copy of Leaflet beside it. write_web_folder hands a sink to the tile maker; the sink makes
 * folders on first use, writes each tile and records it in a TileIndex. From that index, page_html
 * embeds a compact row-run index in the page, along with the footprints as GeoJSON and the map's
 * bounds. web_folder_entry says which paths such a folder may hold. web_folder_open and
 * web_folder_commit pass it to the pending-folder calls and turn their errno into a message;
 * web_folder_open first refuses an output that holds the input.
 */
#include "web_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <sys/stat.h>

#include "geotools.h"
#include "output.h"
#include "tile_encode.h"

namespace {

// Leaflet's files the page uses; its stylesheet names the pictures in
// images/.
const char* const kLeafletFiles[] = {"leaflet.js", "leaflet.css"};

// True for 1 to `most` ASCII digits: all_digits("12", 2) holds, while "123" and "" fail.
bool all_digits(const std::string& s, size_t most) {
  return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string::npos;
}

// The string must be strictly longer than the ending, so ".js" alone is no match.
bool ends_with(const std::string& s, const char* end) {
  const std::string e = end;
  return s.size() > e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Text made valid UTF-8 (U+FFFD for each bad byte).
std::string valid_utf8(const std::string& text) { return utf16_to_utf8(utf8_to_utf16(text)); }

// Text for HTML: the characters that markup gives a meaning escaped.
std::string html_text(const std::string& text) {
  // Multibyte UTF-8 bytes are all 0x80 or above, so none is mistaken for one of the escaped ASCII
  // characters.
  std::string out;
  for (char c : valid_utf8(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON string that may stand inside a <script> element: "<", ">" and
// "&" written as \u escapes, so no text closes the element, and the line
// separators JavaScript once took for line ends too.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  const std::string valid = valid_utf8(text);
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    char escaped[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c == 0xE2 && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
               (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; all three bytes are replaced
      // by one escape.
      out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      // Other bytes, including the rest of each valid multibyte sequence, pass through unchanged.
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// %.9g keeps nine significant digits: 12.3456789012 becomes 12.3456789.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

bool write_whole(const std::string& path, const std::string& bytes) {
  FilePtr f = open_file(path, "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
  // close_file_checked runs first, so the file is closed even when the write fell short; true
  // needs both to succeed.
  return close_file_checked(f) && written;
}

bool read_whole(const std::string& path, std::string& bytes) {
  FilePtr f = open_file(path, "rb");
  if (!f) return false;
  bytes.clear();
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) bytes.append(buffer, n);
  // fread returns 0 both at the end and on an error; ferror tells the two apart.
  return !std::ferror(f.get());
}

// The pictures of Leaflet's stylesheet, from its images/ folder.
std::vector<std::string> leaflet_images(const std::string& folder) {
  // Only names that exist as regular files are listed, so a Leaflet with fewer pictures yields
  // fewer copies.
  std::vector<std::string> names;
  for (const char* name : {"layers.png", "layers-2x.png", "marker-icon.png", "marker-icon-2x.png",
                           "marker-shadow.png"}) {
    struct stat st;
    if (stat((folder + "/images/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  return names;
}

// Which file each written tile has: per zoom and column, runs of rows
// [first, last] that share an extension. A zoom or column is in it once a
// tile of it is written.
struct TileIndex {
  // Maps z to x to (row, extension) pairs, in the order written; index_json sorts them.
  std::map<int, std::map<int, std::vector<std::pair<int, std::string>>>> rows;
};

// {"z": {"x": [[first, last, "ext"], ...], ...}, ...}
std::string index_json(TileIndex& index) {
  // The index is taken by reference because each column is sorted in place. std::map gives zooms
  // and columns in ascending order.
  std::string out = "{";
  for (auto& [z, columns] : index.rows) {
    // Anything after the opening brace means a zoom was written before, so a comma goes first.
    if (out.size() > 1) out += ",";
    out += "\"" + std::to_string(z) + "\":{";
    bool first_column = true;
    for (auto& [x, rows] : columns) {
      std::sort(rows.begin(), rows.end());
      out += first_column ? "" : ",";
      first_column = false;
      out += "\"" + std::to_string(x) + "\":[";
      for (size_t i = 0; i < rows.size();) {
        size_t j = i;
        // A run grows while the next row is one more and has the run's extension: rows 3 png, 4
        // png, 5 jpg and 7 jpg give [3,4,"png"],[5,5,"jpg"],[7,7,"jpg"].
        while (j + 1 < rows.size() && rows[j + 1].first == rows[j].first + 1 &&
               rows[j + 1].second == rows[i].second)
          ++j;
        out += (i ? ",[" : "[") + std::to_string(rows[i].first) + "," +
               std::to_string(rows[j].first) + ",\"" + rows[i].second + "\"]";
        i = j + 1;
      }
      out += "]";
    }
    out += "}";
  }
  return out + "}";
}

std::string footprints_json(const WebPage& page) {
  std::string out = "{\"type\":\"FeatureCollection\",\"features\":[";
  for (size_t i = 0; i < page.footprints.size(); ++i) {
    const WebPage::Footprint& f = page.footprints[i];
    out += i ? "," : "";
    out += "{\"type\":\"Feature\",\"properties\":{\"name\":" + json_text(f.name) +
           "},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[";
    // c runs to 4, and c % 4 brings it back to corner 0, closing the ring as GeoJSON polygons
    // require. Each corner is the pair corners[2k], corners[2k+1].
    for (int c = 0; c <= 4; ++c)
      out += (c ? ",[" : "[") + number(f.corners[2 * (c % 4)]) + "," +
             number(f.corners[2 * (c % 4) + 1]) + "]";
    out += "]]}}";
  }
  return out + "]}";
}

// The viewer: the tiles over the footprints, at every zoom (scaled from
// the nearest level written); the view from the address (#ZOOM/LAT/LON),
// kept there as the map moves, or the whole map.
const char* const kPageScript = R"js(
(function () {
  "use strict";
  // 512-pixel tiles of zoom z show at Leaflet's zoom z + 1.
  var offset = page.tileSize === 512 ? -1 : 0;
  function tileFile(z, x, y) {
    var column = page.tiles[z] && page.tiles[z][x];
    for (var i = 0; column && i < column.length; ++i)
      if (y >= column[i][0] && y <= column[i][1])
        return z + "/" + x + "/" + y + "." + column[i][2];
    return null;
  }
  var Tiles = L.GridLayer.extend({
    createTile: function (coords, done) {
      var file = tileFile(coords.z + offset, coords.x, coords.y);
      if (!file) {  // an empty tile, not written
        var empty = document.createElement("div");
        setTimeout(function () { done(null, empty); }, 0);
        return empty;
      }
      var img = document.createElement("img");
      img.alt = "";
      img.onload = function () { done(null, img); };
      img.onerror = function (e) { done(e, img); };
      img.src = file;
      return img;
    }
  });
  var map = L.map("map", { minZoom: 0, maxZoom: page.maxZoom - offset + 3 });
  new Tiles({
    tileSize: page.tileSize,
    minNativeZoom: page.minZoom - offset,
    maxNativeZoom: page.maxZoom - offset,
    attribution: page.attribution
  }).addTo(map);
  function escaped(text) {
    var div = document.createElement("div");
    div.textContent = text;
    return div.innerHTML;
  }
  L.geoJSON(page.footprints, {
    style: { color: "#e4002b", weight: 1, fill: false },
    onEachFeature: function (feature, layer) {
      layer.bindTooltip(escaped(feature.properties.name), { sticky: true });
    }
  }).addTo(map);
  function fromAddress() {
    var parts = location.hash.slice(1).split("/").map(Number);
    if (parts.length !== 3 || parts.some(isNaN)) return false;
    map.setView([parts[1], parts[2]], parts[0], { animate: false });
    return true;
  }
  if (!fromAddress())
    map.fitBounds([[page.south, page.west], [page.north, page.east]], { animate: false });
  window.addEventListener("hashchange", fromAddress);
  map.on("moveend", function () {
    var c = map.getCenter();
    var hash = "#" + map.getZoom() + "/" + c.lat.toFixed(6) + "/" + c.lng.toFixed(6);
    if (hash !== location.hash) {
      try {
        history.replaceState(null, "", hash);
      } catch (e) {
        // Some browsers keep file:// addresses as they are.
      }
    }
  });
}());
)js";

std::string page_html(const WebPage& page, TileIndex& index) {
  // The name is escaped once and used in both the title and the heading.
  const std::string name = html_text(page.name);
  std::string html =
      "<!DOCTYPE html>\n"
      "<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"gmfexport\">\n"
      "<title>" +
      name +
      "</title>\n"
      "<link rel=\"stylesheet\" href=\"leaflet/leaflet.css\">\n"
      "<style>\n"
      "html, body { margin: 0; height: 100%; font: 14px/1.4 sans-serif; }\n"
      "#map { position: absolute; top: 0; right: 0; bottom: 0; left: 0; background: #e8e8e8; }\n"
      "#about { position: absolute; left: 10px; bottom: 24px; z-index: 1000; max-width: 40%;\n"
      "  padding: 4px 8px; border-radius: 4px; background: rgba(255, 255, 255, 0.85); }\n"
      "#about h1 { margin: 0; font-size: 16px; }\n"
      "#about p { margin: 2px 0 0; white-space: pre-wrap; }\n"
      "</style>\n</head>\n<body>\n<div id=\"map\"></div>\n"
      "<div id=\"about\"><h1>" +
      name + "</h1>";
  if (!page.description.empty()) html += "<p>" + html_text(page.description) + "</p>";
  html += "</div>\n<script src=\"leaflet/leaflet.js\"></script>\n<script>\nvar page = {\n";
  html += "  \"tileSize\": " + std::to_string(page.tile_size) + ",\n";
  // begin() and rbegin() are the lowest and highest zooms written. The index must not be empty,
  // which write_web_folder checks before calling.
  html += "  \"minZoom\": " + std::to_string(index.rows.begin()->first) + ",\n";
  html += "  \"maxZoom\": " + std::to_string(index.rows.rbegin()->first) + ",\n";
  html += "  \"west\": " + number(page.west) + ", \"south\": " + number(page.south) +
          ", \"east\": " + number(page.east) + ", \"north\": " + number(page.north) + ",\n";
  // Leaflet shows the attribution as HTML: the text goes in escaped.
  html += "  \"attribution\": " + json_text(html_text(page.attribution)) + ",\n";
  html += "  \"footprints\": " + footprints_json(page) + ",\n";
  html += "  \"tiles\": " + index_json(index) + "\n};\n";
  html += kPageScript;
  html += "</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace

std::string leaflet_folder() {
  // A non-empty GMF_LEAFLET_DIR overrides the system folder; an empty value counts as unset.
  const char* own = std::getenv("GMF_LEAFLET_DIR");
  return own && *own ? own : "/usr/share/javascript/leaflet";
}

// Complete means both files are regular files and at least one of the five pictures exists.
bool leaflet_complete(const std::string& folder) {
  for (const char* name : kLeafletFiles) {
    struct stat st;
    if (stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return !leaflet_images(folder).empty();
}

// Decides whether a path inside the output, given relative and split at '/', is one this writer
// makes; `folder` says whether it is a directory. index.html, leaflet/images, 12/2048 and
// 12/2048/1361.png are accepted; 123/5 fails, because a zoom has at most two digits.
bool web_folder_entry(const std::string& relative, bool folder) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts[0] == "index.html") return parts.size() == 1 && !folder;
  if (parts[0] == "leaflet") {
    if (parts.size() == 1) return folder;
    if (parts.size() == 2 && parts[1] == "images") return folder;
    const std::string& last = parts.back();
    // Under leaflet/, files ending in .js or .css are accepted down to two levels below it, while
    // .png files are accepted only directly in leaflet/images.
    const bool leaflet_file =
        ends_with(last, ".js") || ends_with(last, ".css") ||
        (parts.size() == 3 && parts[1] == "images" && ends_with(last, ".png"));
    return !folder && parts.size() <= 3 && leaflet_file;
  }
  if (!all_digits(parts[0], 2)) return false;
  // One or two digit-only parts can only be folders: a zoom, or a zoom and a column of up to ten
  // digits.
  if (parts.size() <= 2) return folder && all_digits(parts.back(), 10);
  if (parts.size() != 3 || folder || !all_digits(parts[1], 10)) return false;
  const std::string& file = parts[2];
  // The extension starts at the first dot, so a name like 7.png.jpg is refused.
  const size_t dot = file.find('.');
  if (dot == std::string::npos || !all_digits(file.substr(0, dot), 10)) return false;
  const std::string ext = file.substr(dot);
  return ext == ".png" || ext == ".jpg" || ext == ".webp";
}

// Tiles come first, through `put`, then the page built from the collected index, then Leaflet's
// copy. Each failure prints its own message and returns false.
bool write_web_folder(const std::string& tree, const WebPage& page, const std::string& leaflet,
                      const std::function<bool(const WebTileSink&)>& make_tiles) {
  TileIndex index;
  std::string failed;  // what could not be written, inside the folder
  const auto put = [&](int z, int x, int y, const EncodedTile& tile) {
    const std::string zoom = std::to_string(z);
    const std::string column = zoom + "/" + std::to_string(x);
    const std::string file = column + "/" + std::to_string(y) + "." + tile.extension;
    // The folders of a zoom and a column are made with their first tile.
    const auto known = index.rows.find(z);
    const bool new_zoom = known == index.rows.end();
    const bool new_column = new_zoom || known->second.count(x) == 0;
    // mkdir is called only for a zoom or column the index has not seen, so an existing folder of
    // that name makes the call fail.
    if ((new_zoom && mkdir((tree + "/" + zoom).c_str(), 0777) != 0) ||
        (new_column && mkdir((tree + "/" + column).c_str(), 0777) != 0) ||
        !write_whole(tree + "/" + file, tile.bytes)) {
      failed = file;
      return false;
    }
    // The tile is recorded only after its file is written, so the page never lists a tile that is
    // not on disk.
    index.rows[z][x].emplace_back(y, tile.extension);
    return true;
  };
  if (!make_tiles(put)) {
    // failed is set only by put, so a maker that stopped for its own reason prints nothing here.
    if (!failed.empty())
      std::fprintf(stderr, "can't write web tile %s\n", display_name(failed).c_str());
    return false;
  }
  if (index.rows.empty()) {
    std::fprintf(stderr, "the map has no visible pixel at any zoom; no web tile was written\n");
    return false;
  }
  if (!write_whole(tree + "/index.html", page_html(page, index))) {
    std::fprintf(stderr, "can't write the viewer page index.html\n");
    return false;
  }
  // Leaflet beside the page, so that it opens with no network.
  const std::string own = tree + "/leaflet";
  std::vector<std::pair<std::string, std::string>> copies;  // from, to
  for (const char* name : kLeafletFiles)
    copies.emplace_back(leaflet + "/" + name, own + "/" + name);
  for (const std::string& name : leaflet_images(leaflet))
    copies.emplace_back(leaflet + "/images/" + name, own + "/images/" + name);
  // If either folder can't be made, the loop is skipped and the copy message below is printed.
  bool ok = mkdir(own.c_str(), 0777) == 0 && mkdir((own + "/images").c_str(), 0777) == 0;
  std::string bytes;
  for (size_t i = 0; i < copies.size() && ok; ++i) {
    if (!read_whole(copies[i].first, bytes)) {
      std::fprintf(stderr, "can't read Leaflet's file %s\n", display_name(copies[i].first).c_str());
      // A read failure returns at once with its own message instead of the copy message.
      return false;
    }
    ok = write_whole(copies[i].second, bytes);
  }
  if (!ok) std::fprintf(stderr, "can't copy Leaflet into leaflet/\n");
  return ok;
}

namespace {

// The message for a folder output that cannot be opened or put in place.
void folder_refused(const std::string& out, const std::string& foreign) {
  // The message is chosen by errno; the ENOTEMPTY case names the entry `foreign` that the
  // pending-folder call reported.
  const std::string shown = display_name(out);
  if (errno == ENOTDIR)
    std::fprintf(stderr, "can't write web tiles to %s: it is not a folder\n", shown.c_str());
  else if (errno == ENOTEMPTY)
    std::fprintf(stderr,
                 "can't write web tiles into %s: it holds %s, which gmfexport did not write; "
                 "name a new or empty folder\n",
                 shown.c_str(), display_name(foreign).c_str());
  else if (errno == EXDEV)
    std::fprintf(stderr,
                 "can't write web tiles to %s: it is a mount point; name a folder inside it\n",
                 shown.c_str());
  else
    std::fprintf(stderr, "can't open output folder %s: %s\n", shown.c_str(), std::strerror(errno));
}

std::string real_path(const std::string& path) {
  // realpath allocates the result, which is freed through std::free. A path that can't be
  // resolved, such as one not yet made, gives an empty string.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : "";
}

}  // namespace

bool web_folder_open(PendingFolder& folder, const std::string& out, const std::string& in) {
  // A run that replaces an earlier folder of tiles removes it: never with
  // the input inside.
  const std::string real_out = real_path(out), real_in = real_path(in);
  // The trailing slash keeps a sibling folder from matching: with the output /data/tiles,
  // /data/tiles/map.tif is refused but /data/tiles2/map.tif is not. When either path does not
  // resolve, the check is skipped.
  if (!real_out.empty() && !real_in.empty() &&
      real_in.compare(0, real_out.size() + 1, real_out + "/") == 0) {
    std::fprintf(stderr, "output %s holds the input file %s\n", display_name(out).c_str(),
                 display_name(in).c_str());
    return false;
  }
  std::string foreign;
  // web_folder_entry tells the pending-folder code which entries belong to such a folder.
  if (pending_folder_open(folder, out, web_folder_entry, foreign)) return true;
  folder_refused(out, foreign);
  return false;
}

bool web_folder_commit(PendingFolder& folder) {
  std::string foreign;
  // The target is copied before the call, which takes folder by reference, so the message has the
  // name whatever the commit does to folder.
  const std::string out = folder.target;
  if (pending_folder_commit(folder, web_folder_entry, foreign)) return true;
  folder_refused(out, foreign);
  return false;
}
