// The zlib stream of a PNG's rows, compressed in bands on several threads.
//
// Each band is deflated on its own, ending on a byte boundary (a sync flush)
// but the last, which ends the stream; the bands' bytes one after another
// are one valid deflate stream. The zlib header goes before the first band
// and the Adler-32 of all bytes, combined from the bands', after the last.
// A band forgets what the one before it held, which costs little: bands
// are large.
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

// How each band's compression is chosen.
enum class BandChoice {
    fixed,   // level and strategy as given, the bytes as they are
    content, // from the band's bytes: bandSetting()
    filters, // rows at the level and strategy given, unfiltered and through
             // the Up filter, the smallest kept; at level 9 also every
             // setting content may choose at level 6 (runs, level 6,
             // stored), both ways
};

struct BandDeflate {
    int level = Z_DEFAULT_COMPRESSION;
    int strategy = Z_DEFAULT_STRATEGY;
    // Bands compressed at once. 1 compresses on the caller's thread; when
    // threads cannot be started, fewer are used.
    unsigned threads = 1;
    BandChoice choice = BandChoice::fixed;
    // PNG rows: every band is whole lines of this many bytes, each a filter
    // byte (0, none) and the row, which the choice may filter. 0: bytes
    // with no rows, never filtered.
    size_t line = 0;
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

// A band's compression: zlib's level and strategy, and whether its rows go
// through PNG's Up filter.
struct BandSetting {
    int level, strategy;
    bool up;
};

// A raw deflate stream kept from band to band: set up the first time,
// reset for each next one, which compresses as a new stream would. Its
// allocations (some 300 KiB) are made once a thread instead of once a band.
class Deflater {
public:
    explicit Deflater(const PngLibrary &z) : z_(z) {}
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;
    ~Deflater() {
        if (ready_) z_.deflateEnd(&stream_);
    }
    // The stream, ready for a new band at these settings; nullptr when zlib
    // cannot set it up.
    z_stream *start(int level, int strategy);
    const PngLibrary &library() const { return z_; }

private:
    const PngLibrary &z_;
    z_stream stream_{};
    bool ready_ = false;
};

// The compression for a band `raw` (rows of `line` bytes, or bytes when
// line is 0; `above` the row before its first), from trials on some 16 KiB
// of its middle: the bytes at level 1 and as runs (Z_RLE), and the rows
// through the Up filter as runs. Stored when none takes out 3 per cent
// (noise); filtered runs where they are the smallest (text, drawings, paper:
// rows like the ones above them); runs where they are (dithering); else
// `level` on the bytes as they are (pictures with repeats across the row).
// `scratch` holds the filtered trial.
inline constexpr size_t kTrialBytes = size_t{16} << 10;
BandSetting bandSetting(Deflater &deflater, const std::vector<uint8_t> &raw, const std::vector<uint8_t> &above,
                        size_t line, int level, std::vector<uint8_t> &scratch);

// The two header bytes zlib puts before a stream of these settings.
uint16_t zlibHeader(int level, int strategy);

} // namespace cli
