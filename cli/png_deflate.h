// The zlib stream of a PNG's rows, compressed in bands on several threads.
//
// Each band is deflated on its own, ending on a byte boundary (a sync flush)
// but the last, which ends the stream; the bands' bytes one after another
// are one valid deflate stream. The zlib header goes before the first band
// and the Adler-32 of all bytes, combined from the bands', after the last.
// A band forgets what the one before it held, which costs little: the
// run-length strategy only looks one byte back, and bands are large.
//
// The bytes produced depend on the bands and the settings, never on the
// number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "cli/png_library.h"

namespace cli {

struct BandDeflate {
    int level = Z_DEFAULT_COMPRESSION;
    int strategy = Z_DEFAULT_STRATEGY;
    // Bands compressed at once. 1 compresses on the caller's thread; when
    // threads cannot be started, fewer are used.
    unsigned threads = 1;
};

enum class DeflateResult { ok, memory, source, sink };

// The stream of `bands` bands (at least one). fill(i, bytes) puts the bytes
// of band i into bytes (at most 16 MiB), the bands in order; emit(data,
// size) takes the next piece of the stream. Both are called on the caller's
// thread; either returning false stops with source or sink, when
// compression runs out of memory it stops with memory. While threads
// compress, up to twice their number of bands are held.
DeflateResult deflateBands(const PngLibrary &z, const BandDeflate &settings, size_t bands,
                           const std::function<bool(size_t band, std::vector<uint8_t> &bytes)> &fill,
                           const std::function<bool(const uint8_t *data, size_t size)> &emit);

// The two header bytes zlib puts before a stream of these settings.
uint16_t zlibHeader(int level, int strategy);

} // namespace cli
