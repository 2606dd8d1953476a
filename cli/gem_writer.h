// GEM files through the codec library's streaming encoder: one plane of
// ink as the rows come (`--planes 1`, and PBM), or any depth from the whole
// picture (`convert --planes`): the depth that keeps the picture exactly,
// or the one asked for with the colours reduced to fit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/rows.h"
#include "gemimg/codec.h"
#include "cli/image/bitmap.h"
#include "cli/image/ink.h"
#include "cli/status.h"

namespace cli {

// --planes: 0 for auto, else 1, 2, 4, 8 or 24.
inline constexpr int32_t kAutoPlanes = 0;

// What a picture needs: its colours (up to 257 are counted).
struct GemDepth {
    uint32_t planes = 1;
    bool plain = false; // one plane of black and white: no palette in the file
};

// The depth `auto` picks for a picture of `colours` colours (0 to 257),
// `blackAndWhite` when they are black and white or one of the two.
GemDepth autoDepth(uint32_t colours, bool blackAndWhite);

// A GEM file going out through the codec's streaming encoder into a stdio
// stream; `name` is for messages.
class GemEncoder {
public:
    GemEncoder() = default;
    ~GemEncoder() { gemimg_encoder_free(encoder_); }
    GemEncoder(const GemEncoder &) = delete;
    GemEncoder &operator=(const GemEncoder &) = delete;

    // The frame gives the size, depth, palette and resolution; the scan
    // lines are coded on up to `threads` threads (0: one a processor).
    Status start(const gemimg_image &frame, std::FILE *out, const std::string &name, unsigned threads);
    Status write(const void *rows, size_t stride, uint32_t count);
    Status finish();

    // Where the bytes go, and the system's reason when a write failed.
    struct Sink {
        std::FILE *file = nullptr;
        int error = 0;
    };

private:
    gemimg_encoder *encoder_ = nullptr;
    std::string name_;
    Sink sink_;
};

// Writes the rows as a one-plane GEM file (a set bit is black) to out, a
// row at a time: 1-bit rows as they are, the darker colour as ink, others
// by the threshold or error diffusion of `mono`. The resolution is the
// rows' own (0 for the default). The encoder codes on up to `threads`
// threads here and below (0: one a processor).
Status writeGemInk(RowSource &rows, const image::MonoOptions &mono, std::FILE *out, const std::string &name,
                   unsigned threads);

// True when rows of this layout can be written at `planes` (2, 4 or 8) as
// they come: palette indexes, the palette no longer than the planes hold.
// Indexes past the palette show black, as everywhere; where they do not fit
// the planes, an entry past the palette (black) must be free for them.
bool streamsAtPlanes(const image::Bitmap &layout, int32_t planes);

// Writes the rows as a GEM file of `planes` planes (2, 4 or 8, as
// streamsAtPlanes allows) with the layout's palette, or of 24 planes of true
// colour from any rows, a row at a time.
Status writeGemRows(RowSource &rows, int32_t planes, std::FILE *out, const std::string &name, unsigned threads);

// Writes the bitmap as a GEM file to out. planes is kAutoPlanes or 2, 4, 8
// or 24 (one plane at the user's request goes through writeGemInk). A picture with more colours than the planes hold is
// reduced with libimagequant, with Floyd-Steinberg dithering when `dither`.
// `name` is for messages. The resolution is the bitmap's unless xDpi and
// yDpi say otherwise (0 for the default).
Status writeGemImage(const image::Bitmap &bitmap, int32_t planes, bool dither, std::FILE *out,
                              const std::string &name, unsigned threads, int32_t xDpi = -1, int32_t yDpi = -1);

} // namespace cli
