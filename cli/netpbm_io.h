// Netpbm images: PBM, PGM, PPM (plain and raw) and PAM.
#pragma once

#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/formats.h"
#include "toolkit/bitmap.h"
#include "toolkit/mono.h"
#include "toolkit/status.h"

namespace cli {

// Reads any netpbm image (P1 to P7), whatever the extension says.
// PBM becomes a 1-bit bitmap (0 white, 1 black), PGM an 8-bit one with 256
// greys, PPM 24 bits; PAM by its depth and maximum value: black and white
// (depth 1, maximum 1) 1 bit (0 black, 1 white), greys 8 bits, RGB 24 bits,
// alpha laid over white. Samples are scaled to 8 bits.
toolkit::Status readNetpbm(const std::string &path, toolkit::Bitmap &bitmap);

// Writes the bitmap as a raw PBM (ink from the 1-bit conversion), PGM
// (luminance), PPM (RGB) or PAM (black and white, grey or RGB, whichever
// holds the bitmap's colours). `name` is used in messages.
toolkit::Status writeNetpbm(std::FILE *out, Format format, const toolkit::Bitmap &bitmap,
                            const toolkit::MonoOptions &mono, const std::string &name);

// A raw PBM (P4) read one row after another, for conversions that need not
// hold the whole image.
class RawPbmReader {
public:
    RawPbmReader() = default;
    ~RawPbmReader();
    RawPbmReader(const RawPbmReader &) = delete;
    RawPbmReader &operator=(const RawPbmReader &) = delete;

    // Opens the file and reads its header. `raw` tells whether it is a raw
    // PBM; any other netpbm image opens too, for the caller to read otherwise.
    toolkit::Status open(const std::string &path, bool &raw);
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // The next row, (width + 7) / 8 bytes with the bits past the width clear;
    // false when the file ends first.
    bool readRow(uint8_t *row);

private:
    std::FILE *file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

// The PAM tuple type that holds a bitmap's colours exactly.
enum class PamKind { blackAndWhite, grayscale, rgb };
PamKind pamKindFor(const toolkit::Bitmap &bitmap);

} // namespace cli
