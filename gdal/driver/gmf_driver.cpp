// The GDAL driver GMF, loaded as the plugin gdal_GMF.so: a GMF map opens in
// every GDAL program as the map gmfexport draws (plan_mosaic and
// build_mosaic of the placement module), and each tile alone as a
// subdataset GMF:"map.gmf":N (N its index in the tile table, as in the
// programs' messages). Read-only. The file is read through GDAL's virtual
// file layer, so /vsizip/ and /vsicurl/ paths work; every failure goes
// through CPLError, and nothing here ends the host process.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_pam.h>
#include <gdal_priv.h>

#include "format_gmf.h"
#include "mosaic.h"

namespace {

constexpr const char* kPrefix = "GMF:";
constexpr size_t kDirectoryBuffer = 256 * 1024;  // the directory: a few large reads
constexpr size_t kImageBuffer = 4096;            // image headers: one small read each

// ---------------------------------------------------------------------------
// The GMF reader takes a stdio stream: one over GDAL's virtual file.

ssize_t vsi_read(void* cookie, char* buffer, size_t size) {
  return static_cast<ssize_t>(VSIFReadL(buffer, 1, size, static_cast<VSILFILE*>(cookie)));
}

int vsi_seek(void* cookie, off64_t* position, int whence) {
  auto* fp = static_cast<VSILFILE*>(cookie);
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<int64_t>(VSIFTellL(fp));
  } else if (whence == SEEK_END) {
    if (VSIFSeekL(fp, 0, SEEK_END) != 0) return -1;
    base = static_cast<int64_t>(VSIFTellL(fp));
  }
  const int64_t target = base + *position;
  if (target < 0 || VSIFSeekL(fp, static_cast<vsi_l_offset>(target), SEEK_SET) != 0) return -1;
  *position = target;
  return 0;
}

int vsi_close(void* cookie) { return VSIFCloseL(static_cast<VSILFILE*>(cookie)); }

// Opens `path` through GDAL's virtual files as a stdio stream with a buffer
// of `buffer_size` bytes (kept in `buffer`). @return null when it cannot.
FilePtr open_stream(const std::string& path, size_t buffer_size, std::unique_ptr<char[]>& buffer) {
  VSILFILE* fp = VSIFOpenL(path.c_str(), "rb");
  if (!fp) return nullptr;
  const cookie_io_functions_t io{vsi_read, nullptr, vsi_seek, vsi_close};
  FilePtr f(fopencookie(fp, "rb", io));
  if (!f) {
    VSIFCloseL(fp);
    return nullptr;
  }
  buffer.reset(new char[buffer_size]);
  std::setvbuf(f.get(), buffer.get(), _IOFBF, buffer_size);
  return f;
}

// Reads the directory of the GMF file `path` into `map`, its messages through CPLError.
bool read_map(const std::string& path, GmfMap& map) {
  map.path = path;
  map.file = open_stream(path, kDirectoryBuffer, map.file_buffer);
  if (!map.file) {
    CPLError(CE_Failure, CPLE_OpenFailed, "can't open GMF file %s", path.c_str());
    return false;
  }
  std::string message;
  if (!gmf_read_quiet(map, message)) {
    CPLError(CE_Failure, CPLE_OpenFailed, "%s", message.c_str());
    return false;
  }
  // The tiles' image headers are read one small piece each.
  map.file.reset();
  map.file = open_stream(path, kImageBuffer, map.file_buffer);
  if (!map.file) {
    CPLError(CE_Failure, CPLE_OpenFailed, "can't open GMF file %s", path.c_str());
    return false;
  }
  return true;
}

// GMF:"path":N or GMF:path:N. @return false when `name` is no such name.
bool parse_subdataset(const std::string& name, std::string& path, long& index) {
  if (name.rfind(kPrefix, 0) != 0) return false;
  std::string rest = name.substr(std::strlen(kPrefix));
  size_t colon;
  if (!rest.empty() && rest[0] == '"') {
    const size_t quote = rest.find('"', 1);
    if (quote == std::string::npos) return false;
    path = rest.substr(1, quote - 1);
    colon = quote + 1;
    if (colon >= rest.size() || rest[colon] != ':') return false;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    path = rest.substr(0, colon);
  }
  const std::string number = rest.substr(colon + 1);
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return false;
  index = std::stol(number);
  return !path.empty();
}

std::string subdataset_name(const std::string& path, size_t index) {
  return std::string(kPrefix) + "\"" + path + "\":" + std::to_string(index);
}

// ---------------------------------------------------------------------------
// The dataset: a PAM dataset (so .aux.xml and external .ovr overviews work)
// whose bands read the mosaic, or one tile, built by the placement module.

class GMFDataset final : public GDALPamDataset {
 public:
  ~GMFDataset() override { GDALPamDataset::FlushCache(true); }
  static int Identify(GDALOpenInfo* info);
  static GDALDataset* Open(GDALOpenInfo* info);

  CPLErr GetGeoTransform(double* gt) override { return inner_->GetGeoTransform(gt); }

 protected:
  // Reads of several bands go to the mosaic whole (GDAL's default would cut
  // them into blocks, each a pass over every tile's sources), except where
  // an overview built by gdaladdo serves a reduced read.
  CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void* data, int bw, int bh,
                   GDALDataType type, int count, int* bands, GSpacing pixel, GSpacing line,
                   GSpacing band, GDALRasterIOExtraArg* extra) override {
    if (rw != GF_Read) {
      CPLError(CE_Failure, CPLE_NoWriteAccess, "the GMF driver reads GMF maps only");
      return CE_Failure;
    }
    if ((bw < w || bh < h) && GetRasterBand(1)->GetOverviewCount() > 0)
      return GDALPamDataset::IRasterIO(rw, x, y, w, h, data, bw, bh, type, count, bands, pixel,
                                       line, band, extra);
    return inner_->RasterIO(rw, x, y, w, h, data, bw, bh, type, count, bands, pixel, line, band,
                            extra);
  }

 public:
  const OGRSpatialReference* GetSpatialRef() const override { return inner_->GetSpatialRef(); }
  char** GetMetadataDomainList() override;
  char** GetMetadata(const char* domain = "") override;
  const char* GetMetadataItem(const char* name, const char* domain = "") override;

 private:
  friend class GMFRasterBand;
  bool take(std::unique_ptr<GDALDataset> inner);
  CPLStringList& domain_list(const char* domain);

  std::unique_ptr<MosaicPlan> plan_;
  std::unique_ptr<GDALDataset> inner_;
  std::string path_;                   // the GMF file, as subdataset names give it
  CPLStringList subdatasets_, tiles_;  // made when first asked for
  bool listed_ = false;
  bool one_tile_ = false;
};

class GMFRasterBand final : public GDALPamRasterBand {
 public:
  GMFRasterBand(GMFDataset* ds, int band, GDALRasterBand* inner) : inner_(inner) {
    poDS = ds;
    nBand = band;
    eDataType = inner->GetRasterDataType();
    inner->GetBlockSize(&nBlockXSize, &nBlockYSize);
  }

  GDALColorInterp GetColorInterpretation() override { return inner_->GetColorInterpretation(); }

 protected:
  CPLErr IReadBlock(int bx, int by, void* data) override {
    const int x = bx * nBlockXSize, y = by * nBlockYSize;
    const int w = std::min(nBlockXSize, nRasterXSize - x),
              h = std::min(nBlockYSize, nRasterYSize - y);
    const int size = GDALGetDataTypeSizeBytes(eDataType);
    return inner_->RasterIO(GF_Read, x, y, w, h, data, w, h, eDataType, size,
                            static_cast<GSpacing>(size) * nBlockXSize, nullptr);
  }

  // Reads straight from the mosaic (which composes its tiles for any window
  // and scale), except where an overview built by gdaladdo serves a reduced read.
  CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void* data, int bw, int bh,
                   GDALDataType type, GSpacing pixel, GSpacing line,
                   GDALRasterIOExtraArg* extra) override {
    if (rw != GF_Read) {
      CPLError(CE_Failure, CPLE_NoWriteAccess, "the GMF driver reads GMF maps only");
      return CE_Failure;
    }
    if ((bw < w || bh < h) && GetOverviewCount() > 0)
      return GDALPamRasterBand::IRasterIO(rw, x, y, w, h, data, bw, bh, type, pixel, line, extra);
    return inner_->RasterIO(rw, x, y, w, h, data, bw, bh, type, pixel, line, extra);
  }

 private:
  GDALRasterBand* inner_;
};

bool GMFDataset::take(std::unique_ptr<GDALDataset> inner) {
  inner_ = std::move(inner);
  nRasterXSize = inner_->GetRasterXSize();
  nRasterYSize = inner_->GetRasterYSize();
  for (int b = 1; b <= inner_->GetRasterCount(); ++b)
    SetBand(b, new GMFRasterBand(this, b, inner_->GetRasterBand(b)));
  return true;
}

int GMFDataset::Identify(GDALOpenInfo* info) {
  if (std::strncmp(info->pszFilename, kPrefix, std::strlen(kPrefix)) == 0) return TRUE;
  static const GByte kVersion[4] = {0x02, 0x00, 0x00, 0xFF};
  return info->nHeaderBytes >= 8 && std::memcmp(info->pabyHeader, kVersion, 4) == 0;
}

GDALDataset* GMFDataset::Open(GDALOpenInfo* info) {
  if (!Identify(info)) return nullptr;
  if (info->eAccess == GA_Update) {
    CPLError(CE_Failure, CPLE_NotSupported, "the GMF driver reads GMF maps only");
    return nullptr;
  }
  std::string path = info->pszFilename;
  long index = -1;
  const bool one_tile = std::strncmp(info->pszFilename, kPrefix, std::strlen(kPrefix)) == 0;
  if (one_tile && !parse_subdataset(info->pszFilename, path, index)) {
    CPLError(CE_Failure, CPLE_OpenFailed,
             "%s: a GMF tile is named GMF:\"map.gmf\":N, N its index in the tile table",
             info->pszFilename);
    return nullptr;
  }

  GmfMap map;
  if (!read_map(path, map)) return nullptr;
  auto plan = std::make_unique<MosaicPlan>();
  std::string why;
  const bool placed = plan_mosaic(map, stable_path(path), MosaicOptions{}, *plan, why);
  map.file.reset();

  auto ds = std::make_unique<GMFDataset>();
  ds->path_ = path;
  if (one_tile) {
    if (index < 0 || static_cast<size_t>(index) >= plan->tiles.size()) {
      CPLError(CE_Failure, CPLE_OpenFailed, "%s: the map has tiles 0 to %zu", info->pszFilename,
               plan->tiles.size() - 1);
      return nullptr;
    }
    const MosaicTile& tile = plan->tiles[static_cast<size_t>(index)];
    std::unique_ptr<GDALDataset> inner = open_tile(*plan, tile, why);
    if (!inner) {
      CPLError(CE_Failure, CPLE_OpenFailed, "tile %ld (%s): %s", index, tile.name.c_str(),
               why.c_str());
      return nullptr;
    }
    ds->one_tile_ = true;
    ds->take(std::move(inner));
    ds->GDALDataset::SetMetadataItem("GMF_TILE_INDEX", std::to_string(index).c_str());
    ds->GDALDataset::SetMetadataItem("GMF_TILE_NAME", tile.name.c_str());
    ds->GDALDataset::SetMetadataItem("GMF_CALIBRATION_POINTS", std::to_string(tile.points).c_str());
    ds->SetDescription(info->pszFilename);
    ds->SetPhysicalFilename(path.c_str());
    ds->SetSubdatasetName(std::to_string(index).c_str());
    ds->TryLoadXML();
    ds->plan_ = std::move(plan);
    return ds.release();
  }

  for (const MosaicTile& tile : plan->tiles)
    if (!tile.skipped.empty())
      CPLError(CE_Warning, CPLE_AppDefined, "tile %zu (%s): %s, skipped", tile.index,
               tile.name.c_str(), tile.skipped.c_str());
  if (!placed) {
    CPLError(CE_Failure, CPLE_OpenFailed, "%s: %s", path.c_str(), why.c_str());
    return nullptr;
  }
  std::unique_ptr<VRTDataset> mosaic = build_mosaic(*plan, {plan->gmf_path, ""}, {}, why);
  for (const MosaicTile& tile : plan->tiles)
    if (tile.skipped == "cannot be warped onto the map")
      CPLError(CE_Warning, CPLE_AppDefined, "tile %zu (%s): %s, skipped", tile.index,
               tile.name.c_str(), tile.skipped.c_str());
  if (!mosaic) {
    CPLError(CE_Failure, CPLE_OpenFailed, "%s: %s", path.c_str(), why.c_str());
    return nullptr;
  }
  ds->take(std::move(mosaic));
  ds->GDALDataset::SetMetadataItem("GMF_TILE_COUNT", std::to_string(plan->tiles.size()).c_str());
  ds->GDALDataset::SetMetadataItem("GMF_TILES_DRAWN", std::to_string(plan->drawn()).c_str());
  for (const MosaicTile& tile : plan->tiles)
    if (!tile.skipped.empty())
      ds->GDALDataset::SetMetadataItem(
          ("GMF_TILE_" + std::to_string(tile.index) + "_SKIPPED").c_str(), tile.skipped.c_str());
  ds->GDALDataset::SetMetadataItem("INTERLEAVE", "PIXEL", "IMAGE_STRUCTURE");
  ds->plan_ = std::move(plan);
  ds->SetDescription(info->pszFilename);
  ds->TryLoadXML(info->GetSiblingFiles());
  ds->oOvManager.Initialize(ds.get(), info->pszFilename, info->GetSiblingFiles());
  return ds.release();
}

// Subdatasets (every tile that is drawn) and the tile table (domain TILES:
// each tile's name and calibration point count), made when first asked for:
// a map of 100000 tiles opens without them.
CPLStringList& GMFDataset::domain_list(const char* domain) {
  if (!listed_ && plan_ && !one_tile_) {
    listed_ = true;
    size_t k = 0;
    for (const MosaicTile& tile : plan_->tiles) {
      const std::string i = std::to_string(tile.index);
      tiles_.AddNameValue(("TILE_" + i + "_NAME").c_str(), tile.name.c_str());
      tiles_.AddNameValue(("TILE_" + i + "_POINTS").c_str(), std::to_string(tile.points).c_str());
      if (!tile.skipped.empty()) continue;
      ++k;
      subdatasets_.AddNameValue(("SUBDATASET_" + std::to_string(k) + "_NAME").c_str(),
                                subdataset_name(path_, tile.index).c_str());
      subdatasets_.AddNameValue(("SUBDATASET_" + std::to_string(k) + "_DESC").c_str(),
                                ("tile " + i + ": " + tile.name).c_str());
    }
  }
  return EQUAL(domain, "SUBDATASETS") ? subdatasets_ : tiles_;
}

char** GMFDataset::GetMetadataDomainList() {
  return BuildMetadataDomainList(GDALPamDataset::GetMetadataDomainList(), TRUE, "SUBDATASETS",
                                 "TILES", nullptr);
}

char** GMFDataset::GetMetadata(const char* domain) {
  if (domain && (EQUAL(domain, "SUBDATASETS") || EQUAL(domain, "TILES")))
    return domain_list(domain).List();
  return GDALPamDataset::GetMetadata(domain);
}

const char* GMFDataset::GetMetadataItem(const char* name, const char* domain) {
  if (domain && (EQUAL(domain, "SUBDATASETS") || EQUAL(domain, "TILES")))
    return domain_list(domain).FetchNameValue(name);
  return GDALPamDataset::GetMetadataItem(name, domain);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GDALRegister_GMF() {
  if (!GDAL_CHECK_VERSION("GMF driver")) return;
  if (GDALGetDriverByName("GMF") != nullptr) return;
  auto* driver = new GDALDriver();
  driver->SetDescription("GMF");
  driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
  driver->SetMetadataItem(GDAL_DMD_LONGNAME, "GMF tiled raster map");
  driver->SetMetadataItem(GDAL_DMD_EXTENSION, "gmf");
  driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
  driver->SetMetadataItem(GDAL_DMD_SUBDATASETS, "YES");
  driver->pfnIdentify = GMFDataset::Identify;
  driver->pfnOpen = GMFDataset::Open;
  GetGDALDriverManager()->RegisterDriver(driver);
}
