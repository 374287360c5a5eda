// Fuzz target: arbitrary bytes opened by GDAL as a file with the GMF driver
// registered, as gdalinfo or QGIS would open them: the whole map and its
// first tile, their metadata listed and a window of every band read.
#include <gdal_priv.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>

extern "C" void GDALRegister_GMF();

namespace {

const char* const kPath = "/vsimem/fuzz_gdal_open/map.gmf";

// A window at the origin of every band; for maps of up to 1000 tiles also
// the whole map at a reduced size, which reads every tile.
void read_window(GDALDataset* ds) {
  const char* count = ds->GetMetadataItem("GMF_TILE_COUNT");
  const bool whole = !count || std::atoi(count) <= 1000;
  const int w = std::min(ds->GetRasterXSize(), 64), h = std::min(ds->GetRasterYSize(), 64);
  if (w <= 0 || h <= 0) return;
  static uint8_t buffer[64 * 64];
  for (int b = 1; b <= ds->GetRasterCount(); ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    // A failed read is an answer too; only a crash or a leak is a finding.
    if (band->RasterIO(GF_Read, 0, 0, w, h, buffer, w, h, GDT_Byte, 0, 0, nullptr) != CE_None)
      continue;
    if (whole && band->RasterIO(GF_Read, 0, 0, ds->GetRasterXSize(), ds->GetRasterYSize(), buffer,
                                w, h, GDT_Byte, 0, 0, nullptr) != CE_None)
      continue;
  }
}

void open_and_read(const char* name) {
  static const char* const kDrivers[] = {"GMF", nullptr};
  GDALDataset* ds =
      GDALDataset::Open(name, GDAL_OF_RASTER | GDAL_OF_READONLY, kDrivers, nullptr, nullptr);
  if (!ds) return;
  ds->GetMetadata("SUBDATASETS");
  ds->GetMetadata("TILES");
  read_window(ds);
  GDALClose(ds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    GDALRegister_GMF();
    GDALAllRegister();  // the image drivers the tiles are read with
    CPLSetErrorHandler(CPLQuietErrorHandler);
    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
    GDALSetCacheMax64(32 << 20);  // GDAL's block cache would grow to 5% of memory
    return true;
  }();
  (void)registered;
  VSILFILE* f = VSIFileFromMemBuffer(kPath, const_cast<GByte*>(data), size, FALSE);
  if (!f) return 0;
  VSIFCloseL(f);
  open_and_read(kPath);
  open_and_read((std::string("GMF:\"") + kPath + "\":0").c_str());
  VSIUnlink(kPath);
  return 0;
}
