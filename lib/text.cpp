// Text, path and file-size helpers.
#include "geotools.h"

#include <sys/stat.h>

// Cuts at the first CR or LF, so text after an embedded line break goes too.
void stripcr(std::string& text) {
  size_t cut = text.find_first_of("\r\n");
  if (cut != std::string::npos) text.resize(cut);
}

// Returns -1 for empty text, 0 when nothing is cut, else the dot's position, which is the new
// length: "maps/tile.b.bmp" gives 11 and "maps/tile.b".
int stripextension(std::string& text) {
  if (text.empty()) return -1;
  size_t slash = text.rfind('/');
  size_t component = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = text.rfind('.');
  // The dot must lie in the last component, after that component's first
  // character, so "tile" and ".hidden" keep their names.
  if (dot == std::string::npos || dot <= component) return 0;
  text.resize(dot);
  return static_cast<int>(dot);
}

std::string str_replace(std::string_view source, std::string_view pattern,
                        std::string_view replacement) {
  if (pattern.empty()) return std::string(source);
  std::string out;
  out.reserve(source.size());
  size_t pos = 0;
  // Matches go left to right without overlapping: "aaa" with pattern "aa" gives one replacement
  // and a trailing "a".
  for (size_t hit; (hit = source.find(pattern, pos)) != std::string_view::npos;
       pos = hit + pattern.size()) {
    out.append(source, pos, hit - pos);
    out.append(replacement);
  }
  out.append(source, pos);
  return out;
}

int64_t get_filesize(const std::string& path) {
  struct stat st;
  // A missing or unreadable path gives 0, like an empty file.
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Returns the length before any slash; an empty string stays empty.
int correct_directory_string(std::string& directory) {
  int length = static_cast<int>(directory.size());
  if (!directory.empty() && directory.back() != '/') directory += '/';
  return length;
}

std::string path_join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  correct_directory_string(path);
  path += name;
  return path;
}
