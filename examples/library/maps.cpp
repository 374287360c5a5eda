// A program of your own on the installed GMF library, run from the
// repository root after make demo: packs the demo map's KAL list and images
// into a GMF file, reads it back, writes a subset, a merge and one tile's
// KAL file, and tells which tiles hold a point. It writes only under
// build/library/.
#include <cstdint>
#include <cstdio>
#include <string>

#include <gmf/format_gmf.h>
#include <gmf/format_kal.h>

int main() {
  // A GMF file from a KAL list and a folder holding its images.
  GmfMap packed;
  FilePtr list = open_file("build/demo/sample.kal", "r");
  if (!list || !read_kals(list.get(), packed)) return 1;
  packed.path = "build/library/packed.gmf";
  std::string images = "build/demo/tiles";  // becomes "build/demo/tiles/"
  if (!gmf_write_bitmap_from_directory(packed, images)) return 1;

  // Read back: the directory, while the stream stays open for the images.
  GmfMap source;
  if (!gmf_open(source, "build/library/packed.gmf")) return 1;
  std::printf("%zu tiles, the first %s\n", source.tiles.size(),
              utf16_to_utf8(source.tiles[0].name).c_str());

  // A subset in the list's order (repeats allowed); a null list copies all.
  GmfMap subset;
  subset.path = "build/library/top_row.gmf";
  const int32_t top_row[] = {2, 1, 0};
  if (!copy_gmf_selected_bitmaps(source, subset, top_row, 3)) return 1;

  // A merge: the first selection, then the second (null = every tile).
  GmfMap merged;
  merged.path = "build/library/merged.gmf";
  const int32_t corner[] = {5};
  if (!copy_gmf_selected_bitmaps_from_2_sources(source, source, merged, nullptr, corner, 0, 1))
    return 1;

  // One tile's calibration as build/library/kal/sample_r0_c0.kal; the
  // folder must exist.
  if (!write_gmf_entry_as_KAL(source.tiles[0], "build/library/kal")) return 1;

  // The tiles whose footprint holds a point: 1 inside, -1 outside.
  for (const GmfTile& tile : source.tiles)
    if (isInsideTile(10.2, 50.9, tile) == 1)
      std::printf("10.2 E 50.9 N lies on %s\n", utf16_to_utf8(tile.name).c_str());
  return 0;
}
