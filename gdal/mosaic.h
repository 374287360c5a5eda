// mosaic: where every tile of a GMF map goes, and the map built from that
// as one GDAL dataset: RGBA, WGS 84 degrees (EPSG:4326), on the grid of
// make_map_grid, every tile drawn at its own fitted placement in table order
// (later tiles on top), transparent where no tile is. gmfexport writes it
// out; the GDAL driver GMF shows it (and each tile alone) to GDAL's
// programs. One description, plan_mosaic's, drives both.
//
// The dataset is built through GDAL's VRT classes, not from XML text: a
// VRTDataset over the grid whose four bands take one source per tile. Each
// tile is a GDALProxyPoolDataset, opened only while it is read (so thousands
// of tiles stay within the open-file limit), whose name is the tile's own
// small VRT: raw bands over the BMP rows in the GMF file, or GDAL's PNG,
// JPEG or BMP driver over the image's bytes (/vsisubfile/). A turned tile
// goes through a warped VRT onto the grid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <gdalwarper.h>
#include <vrtdataset.h>

#include "format_gmf.h"
#include "georef.h"
#include "tile_image.h"

// How a tile's image becomes bands.
struct MosaicTile {
  size_t index = 0;           // in the tile table
  std::string name;           // the tile's name in UTF-8
  uint32_t points = 0;        // calibration points
  TilePlacement place;        // the fitted placement (moved east when the map was unwrapped)
  TileImage image;            // what its bytes hold
  int64_t offset = 0;         // the image's first byte in the GMF file
  int64_t size = 0;           // the image's length
  int width = 0, height = 0;  // the image's own size in pixels
  // Images read through a GDAL driver (PNG, JPEG, BMPs the raw rows cannot
  // describe): the driver, the file it opens, band layout and block size.
  const char* driver = nullptr;
  std::string file;
  int bands = 3;         // bands of the image as read
  int colours = 3;       // 1 (gray) or 3 (RGB) bands of the tile dataset
  int alpha = 0;         // its alpha band, 0 when opaque
  bool palette = false;  // the image's one band goes through its colour table
  bool wide = false;     // 16-bit samples, scaled to 8 bits
  int block_x = 0, block_y = 1;
  std::string note;     // something the user should know; the tile is drawn
  std::string skipped;  // why the tile is left out of the map; "" when drawn
};

struct MosaicPlan {
  MosaicPlan() = default;
  MosaicPlan(const MosaicPlan&) = delete;
  MosaicPlan& operator=(const MosaicPlan&) = delete;
  ~MosaicPlan();  // removes memory_folder

  std::vector<MosaicTile> tiles;  // every tile of the table, in table order
  MapGrid grid;                   // valid when drawn() > 0
  bool unwrapped = false;         // tiles west of 180 degrees moved east by 360
  std::string gmf_path;           // the GMF file as GDAL opens it
  std::string memory_folder;      // /vsimem/ copies of BMPs with long headers
  size_t drawn() const;
};

struct MosaicOptions {
  // Keep to what a .vrt file can read in place: a tile GDAL can read only
  // from a copy in memory is skipped.
  bool in_place_only = false;
  bool quiet_open = true;  // silence GDAL while it opens tile images to learn their bands
};

// A local path made absolute, so tiles read later find it from any folder;
// /vsi paths and absolute ones stay as they are: the `gmf_path` to give
// plan_mosaic for a path the user named.
std::string stable_path(const std::string& path);

// Describes every tile of `map` (read from map.file; `gmf_path` is the same
// file as GDAL opens it: a real path or a /vsi path) and the map grid.
// A tile is skipped, with its reason, when its image is none GDAL reads as
// stored, its placement is unusable (no fit, not finite, a corner beyond
// latitude 90 or -90, degenerate), or its pixels are more than 1000 times
// finer than the median tile's; it is then left out of the grid.
// @return false with `why` when no tile is left to draw (nothing else fails).
bool plan_mosaic(const GmfMap& map, const std::string& gmf_path, const MosaicOptions& options,
                 MosaicPlan& plan, std::string& why);

// How a dataset names the GMF file: the path read now (absolute or /vsi),
// and, for a .vrt file, the name written into it with relativeToVRT="1".
struct MosaicNaming {
  std::string path;      // read through this path
  std::string relative;  // written as relative to the .vrt when not empty
};

// The .vrt-file naming for `gmf_path` (absolute) seen from `vrt_path`: the
// GMF path relative to the .vrt's folder when it lies in that folder tree
// (as gdalbuildvrt names sources), else absolute.
MosaicNaming naming_for_vrt(const std::string& gmf_path, const std::string& vrt_path);

struct MosaicBuildOptions {
  std::string resampling = "nearest";  // scaled and turned tiles
  int threads = 1;                     // warping of turned tiles
  // The dataset is only read in this process, never saved as a .vrt file:
  // each tile's document is kept once, in a memory file of the plan's
  // memory folder, and every source names that short path (not the
  // document itself, four times over); the alpha band of an opaque tile is
  // a constant 255 over the tile's window, not a second read of its pixels.
  // Such a dataset must not outlive `plan`.
  bool read_only_here = false;
};

// GDAL's warp resampling for a name of gmfexport's --resampling (any case;
// nearest for a name it does not know).
GDALResampleAlg warp_resampling(const std::string& name);

// The tile alone, in its own colours (gray, gray + alpha, RGB or RGBA) and
// on its own placement: the small VRT document the mosaic opens it by.
std::string tile_document(const MosaicTile& tile, const MosaicNaming& naming);

// The whole map as an in-memory VRT dataset over plan.grid. A turned tile
// that cannot be warped onto the grid is marked skipped in `plan`. plan.grid
// may be cut down to part of the map first: a tile wholly outside it adds
// nothing.
// @return the dataset, or null with `why` (also when no tile is left).
std::unique_ptr<VRTDataset> build_mosaic(MosaicPlan& plan, const MosaicNaming& naming,
                                         const MosaicBuildOptions& options, std::string& why);

// Grid pixels [x0, x1) x [y0, y1).
struct PixelBox {
  long long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Reads whole rows of a mosaic faster than its dataset alone does: a tile
// the mosaic draws as a plain copy of its stored rows (unturned, unscaled,
// at whole pixels, an uncompressed 24- or 32-bit BMP, opaque) is copied
// from the GMF file with one read for all the rows asked; wherever any
// other tile draws, the rows come from the dataset itself, which draws
// them. The pixels are the dataset's. One thread uses a reader at a time.
struct MosaicRowReader {
  // A reader of `mosaic`, built by build_mosaic from `plan` (with
  // read_only_here); neither may go before the reader.
  MosaicRowReader(const MosaicPlan& plan, GDALDataset& mosaic);
  ~MosaicRowReader();
  MosaicRowReader(const MosaicRowReader&) = delete;
  MosaicRowReader& operator=(const MosaicRowReader&) = delete;

  struct Copy {  // a tile drawn as a plain copy, its top left at grid pixel (x, y)
    const MosaicTile* tile;
    long long x, y;
  };
  const MosaicPlan& plan;
  GDALDataset& mosaic;
  std::vector<Copy> copies;     // in table order
  std::vector<PixelBox> drawn;  // where another tile draws
  VSILFILE* file = nullptr;     // the GMF file, opened at the first copy
  std::vector<uint8_t> rows;
};

// Reads grid rows [y, y + rows) of every column as RGBA, pixel-interleaved
// (4 * width * rows bytes at `rgba`).
// @return false when a read failed (GDAL's message is out).
bool read_mosaic_rows(MosaicRowReader& reader, int y, int rows, uint8_t* rgba);

// The tile alone as a dataset (its own placement, EPSG:4326), read in place.
// @return null with `why` when the tile is skipped or cannot be opened.
std::unique_ptr<GDALDataset> open_tile(const MosaicPlan& plan, const MosaicTile& tile,
                                       std::string& why);

// Writes `bytes` as the GDAL virtual file `path` (a /vsimem/ name).
// @return false when it cannot be written whole.
bool write_memory_file(const std::string& path, const std::string& bytes);

// A one-band Byte dataset of w x h pixels that reads `value` everywhere
// (a VRT band without sources reads as its no-data value). The caller holds
// its one reference and releases it with ReleaseRef.
// @return null when it cannot be made.
VRTDataset* constant_dataset(int w, int h, double value);

// The map's coordinate system: WGS 84 degrees, longitude first.
OGRSpatialReference wgs84();
