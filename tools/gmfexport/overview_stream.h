// overview_stream: the overview levels of a GeoTIFF made while its base
// level is written, so that the base is never read back. Each level is
// computed from the one above it as that level's rows come, by GDAL's own
// overview code (GDALRegenerateOverviewsMultiBand, one thread a level) on
// the same sizes and source levels GDALBuildOverviews uses: the pixels are
// the ones GDALBuildOverviews would write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <gdal.h>

struct OverviewStream;

// Frees the stream (and ends it, abandoned, if it was not ended).
void overview_stream_free(OverviewStream* stream);
struct OverviewStreamDelete {
  void operator()(OverviewStream* s) const { overview_stream_free(s); }
};
using OverviewStreamPtr = std::unique_ptr<OverviewStream, OverviewStreamDelete>;

// Starts the levels of `file` (a GeoTIFF of Byte bands whose overviews
// `factors` are created and still empty; `io` guards every use of it). The
// caller then hands over its base rows in order with overview_stream_push,
// using `io` for its own writes too, and ends with overview_stream_finish.
// @return null when GDAL would compute the levels otherwise (a level whose
// source is not the one above it, or a resampling GDAL does not stream):
// build them with GDALBuildOverviews instead.
OverviewStreamPtr overview_stream_start(GDALDatasetH file, std::mutex& io,
                                        const std::vector<int>& factors, const char* resampling);

// Hands over base rows [y, y + rows) of every band, pixel-interleaved
// (`bands` bytes a pixel), right after the next rows of the last call. Waits
// while the levels are far behind, so memory stays bounded.
// @return false when a level has failed.
bool overview_stream_push(OverviewStream& stream, int y, int rows, const uint8_t* pixels);

// Ends the stream: waits for every level to be written. After a failure of
// the caller, `abandon` stops the levels instead.
// @return false when a level failed (GDAL's message is out) or `abandon`.
bool overview_stream_finish(OverviewStream& stream, bool abandon = false);
