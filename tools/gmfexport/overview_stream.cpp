#include "overview_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>

#include <cpl_error.h>
#include <gdal_priv.h>

namespace {

// Rows of a level taken in blocks of this height, and handed to the next
// level in pieces of at most this many rows.
constexpr int kRows = 32;
// Rows a level holds for the next: the rows GDAL reads for one block of the
// next level (twice the block, and a kernel's reach above and below), and
// one piece more.
constexpr int kHeld = 160;
// The most GDAL reads of a level at once for the next (its default, 10 MB,
// held by every level, would add up on a wide map).
const char* const kChunkBytes = "2097152";

// Rows of one level on their way to the thread that averages the next
// level from them: a ring of kHeld rows, pixel-interleaved. The maker adds
// rows in order and waits while the ring is full; the reader asks for rows
// in order (never above the first row of its last request) and waits until
// they are made.
struct Rows {
  int width = 0, bands = 0;
  size_t row_bytes = 0;
  std::vector<uint8_t> ring;
  int first = 0;  // rows above this one are no longer needed
  int made = 0;   // rows made so far
  bool stopped = false;
  std::mutex lock;
  std::condition_variable changed;

  Rows(int w, int b) : width(w), bands(b), row_bytes(size_t(w) * b), ring(row_bytes * kHeld) {}

  uint8_t* row(int y) { return ring.data() + row_bytes * (y % kHeld); }

  bool add(int y, int rows, const uint8_t* pixels) {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return stopped || made + rows - first <= kHeld; });
    if (stopped || y != made) return false;
    held.unlock();  // the reader touches no row at or below `made`
    for (int r = 0; r < rows; ++r) std::memcpy(row(y + r), pixels + row_bytes * r, row_bytes);
    held.lock();
    made += rows;
    changed.notify_all();
    return true;
  }

  // Waits for rows [y0, y1); rows above y0 are let go.
  bool wait_for(int y0, int y1) {
    std::unique_lock<std::mutex> held(lock);
    if (y0 < first || y1 - y0 > kHeld - kRows) {
      CPLError(CE_Failure, CPLE_AppDefined, "overview rows %d to %d asked out of order", y0, y1);
      return false;
    }
    first = y0;
    changed.notify_all();
    changed.wait(held, [&] { return stopped || made >= y1; });
    return !stopped;
  }

  void stop() {
    std::lock_guard<std::mutex> held(lock);
    stopped = true;
    changed.notify_all();
  }
};

struct Level;

// A band GDAL's overview code reads its source rows from (`from`) or writes
// the rows it makes to (`to`), in whole requests at the band's own size.
class StreamBand : public GDALRasterBand {
 public:
  StreamBand(GDALDataset* ds, int band, int w, int h, GDALColorInterp interp, Rows* from, Level* to)
      : interp_(interp), from_(from), to_(to) {
    poDS = ds;
    nBand = band;
    nRasterXSize = w;
    nRasterYSize = h;
    eDataType = GDT_Byte;
    nBlockXSize = 256;
    nBlockYSize = kRows;
  }
  GDALColorInterp GetColorInterpretation() override { return interp_; }

 protected:
  CPLErr IReadBlock(int, int, void*) override { return CE_Failure; }
  CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void* data, int bw, int bh,
                   GDALDataType type, GSpacing pixel, GSpacing line,
                   GDALRasterIOExtraArg*) override;

 private:
  GDALColorInterp interp_;
  Rows* from_;
  Level* to_;
};

// A level's rows in the making, as the dataset GDAL's code sees.
class StreamDataset : public GDALDataset {
 public:
  StreamDataset(int w, int h, const std::vector<GDALColorInterp>& interp, Rows* from, Level* to) {
    nRasterXSize = w;
    nRasterYSize = h;
    eAccess = to ? GA_Update : GA_ReadOnly;
    for (int b = 0; b < static_cast<int>(interp.size()); ++b)
      SetBand(b + 1, new StreamBand(this, b + 1, w, h, interp[b], from, to));
  }
};

// One overview level: made by GDAL from the rows of the level above
// (`from`), written to the file's overview bands `out` and handed on to
// the next level (`to`, null for the last) a block of rows at a time.
struct Level {
  OverviewStream* stream = nullptr;
  Rows* from = nullptr;
  Rows* to = nullptr;
  std::vector<GDALRasterBandH> out;
  int width = 0, height = 0, bands = 0;
  std::vector<uint8_t> block;  // rows [block_y, block_y + block_rows), pixel-interleaved
  int block_y = -1, block_rows = 0;
  size_t block_filled = 0;  // samples written into it
  std::thread thread;
  bool ok = false;

  CPLErr write(int band, int x, int y, int w, int h, const GByte* data, GDALDataType type,
               GSpacing pixel, GSpacing line);
};

}  // namespace

struct OverviewStream {
  std::mutex* io = nullptr;
  std::string resampling;
  std::vector<GDALColorInterp> interp;
  std::vector<std::unique_ptr<Rows>> rows;  // rows[k]: level k's (0: the base)
  std::vector<std::unique_ptr<Level>> levels;
  std::vector<std::unique_ptr<StreamDataset>> sets;
  bool ended = false;

  void stop() {
    for (auto& r : rows) r->stop();
  }
};

namespace {

CPLErr StreamBand::IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void* data, int bw, int bh,
                             GDALDataType type, GSpacing pixel, GSpacing line,
                             GDALRasterIOExtraArg*) {
  if (bw != w || bh != h) return CE_Failure;
  auto* bytes = static_cast<GByte*>(data);
  if (rw == GF_Write)
    return to_ ? to_->write(nBand, x, y, w, h, bytes, type, pixel, line) : CE_Failure;
  if (!from_ || !from_->wait_for(y, y + h)) return CE_Failure;
  for (int r = 0; r < h; ++r)
    GDALCopyWords(from_->row(y + r) + size_t(x) * from_->bands + (nBand - 1), GDT_Byte,
                  from_->bands, bytes + line * r, type, static_cast<int>(pixel), w);
  return CE_None;
}

CPLErr Level::write(int band, int x, int y, int w, int h, const GByte* data, GDALDataType type,
                    GSpacing pixel, GSpacing line) {
  if (y != block_y || h != block_rows) {
    if (block_filled != 0) return CE_Failure;  // GDAL writes a block of rows whole first
    block_y = y;
    block_rows = h;
    block.resize(size_t(width) * h * bands);
  }
  for (int r = 0; r < h; ++r)
    GDALCopyWords(data + line * r, type, static_cast<int>(pixel),
                  block.data() + (size_t(r) * width + x) * bands + (band - 1), GDT_Byte, bands, w);
  block_filled += size_t(w) * h;
  if (block_filled < size_t(width) * h * bands) return CE_None;
  block_filled = 0;
  block_y = -1;
  {
    std::lock_guard<std::mutex> held(*stream->io);
    for (int b = 0; b < bands; ++b)
      if (GDALRasterIO(out[b], GF_Write, 0, y, width, h, block.data() + b, width, h, GDT_Byte,
                       bands, GSpacing(bands) * width) != CE_None)
        return CE_Failure;
  }
  return !to || to->add(y, h, block.data()) ? CE_None : CE_Failure;
}

}  // namespace

OverviewStreamPtr overview_stream_start(GDALDatasetH file, std::mutex& io,
                                        const std::vector<int>& factors, const char* resampling) {
  // The resamplings GDAL's GeoTIFF driver computes level by level, each
  // from the level above.
  const std::string r = resampling;
  bool streamed = false;
  for (const char* name : {"NEAREST", "AVERAGE", "RMS", "GAUSS", "CUBIC", "CUBICSPLINE", "LANCZOS",
                           "BILINEAR", "MODE"})
    streamed = streamed || EQUAL(r.c_str(), name);
  const int bands = GDALGetRasterCount(file);
  const int count = static_cast<int>(factors.size());
  if (!streamed || bands == 0 || count == 0) return nullptr;
  OverviewStreamPtr stream(new OverviewStream);
  stream->io = &io;
  stream->resampling = r;
  std::vector<std::vector<GDALRasterBandH>> levels(count);
  for (int b = 1; b <= bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(file, b);
    if (GDALGetRasterDataType(band) != GDT_Byte || GDALGetRasterColorTable(band) ||
        GDALGetOverviewCount(band) != count)
      return nullptr;
    stream->interp.push_back(GDALGetRasterColorInterpretation(band));
    for (int k = 0; k < count; ++k) levels[k].push_back(GDALGetOverview(band, k));
  }
  // GDAL takes a level from the base instead where the level above is no
  // wider; such maps (a column of pixels) are left to GDALBuildOverviews.
  int above = GDALGetRasterXSize(file);
  for (const auto& level : levels) {
    if (GDALGetRasterBandXSize(level[0]) >= above) return nullptr;
    above = GDALGetRasterBandXSize(level[0]);
  }
  stream->rows.push_back(std::make_unique<Rows>(GDALGetRasterXSize(file), bands));
  for (int k = 0; k < count; ++k) {
    auto level = std::make_unique<Level>();
    level->stream = stream.get();
    level->out = levels[k];
    level->width = GDALGetRasterBandXSize(levels[k][0]);
    level->height = GDALGetRasterBandYSize(levels[k][0]);
    level->bands = bands;
    level->from = stream->rows.back().get();
    if (k + 1 < count) {
      stream->rows.push_back(std::make_unique<Rows>(level->width, bands));
      level->to = stream->rows.back().get();
    }
    stream->levels.push_back(std::move(level));
  }
  int above_width = GDALGetRasterXSize(file), above_height = GDALGetRasterYSize(file);
  for (auto& level : stream->levels) {
    auto source = std::make_unique<StreamDataset>(above_width, above_height, stream->interp,
                                                  level->from, nullptr);
    auto target = std::make_unique<StreamDataset>(level->width, level->height, stream->interp,
                                                  nullptr, level.get());
    above_width = level->width;
    above_height = level->height;
    Level* l = level.get();
    OverviewStream* s = stream.get();
    GDALDataset* src = source.get();
    GDALDataset* dst = target.get();
    stream->sets.push_back(std::move(source));
    stream->sets.push_back(std::move(target));
    l->thread = std::thread([l, s, src, dst] {
      std::vector<GDALRasterBand*> from, to;
      std::vector<GDALRasterBand**> to_levels;
      for (int b = 1; b <= l->bands; ++b) {
        from.push_back(src->GetRasterBand(b));
        to.push_back(dst->GetRasterBand(b));
      }
      for (auto& band : to) to_levels.push_back(&band);
      CPLSetThreadLocalConfigOption("GDAL_OVR_CHUNK_MAX_SIZE", kChunkBytes);
      l->ok = GDALRegenerateOverviewsMultiBand(l->bands, from.data(), 1, to_levels.data(),
                                               s->resampling.c_str(), nullptr, nullptr,
                                               nullptr) == CE_None;
      if (!l->ok) s->stop();  // the levels before and after wait no more
    });
  }
  return stream;
}

bool overview_stream_push(OverviewStream& stream, int y, int rows, const uint8_t* pixels) {
  Rows& base = *stream.rows.front();
  for (int r = 0; r < rows; r += kRows) {
    const int n = std::min(kRows, rows - r);
    if (!base.add(y + r, n, pixels + base.row_bytes * r)) return false;
  }
  return true;
}

bool overview_stream_finish(OverviewStream& stream, bool abandon) {
  if (stream.ended) return false;
  stream.ended = true;
  if (abandon) stream.stop();
  bool ok = !abandon;
  for (auto& level : stream.levels) {
    level->thread.join();
    ok = ok && level->ok;
  }
  return ok;
}

void overview_stream_free(OverviewStream* stream) {
  if (!stream) return;
  overview_stream_finish(*stream, true);
  delete stream;
}
