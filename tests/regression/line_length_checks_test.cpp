// Random 24-plane files whose records mostly end at the line ends of one of
// the two lengths, now and then run across one, repeat lines, hold patterns
// or stop early: the filter gives the reference decoder's rows with every
// read buffer, the codec passes its checks from memory and from streams,
// and the codec's rows are the filter's.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "checks/codec_check.h"
#include "checks/load_check.h"
#include "gemimg/codec.h"
#include "support/files.h"
#include "support/plugin_inputs.h"
#include "replay_support.h"

using namespace gemimg_checks;
using testing_support::Bytes;

namespace {

// The records of one line of n bytes, of random kinds; with `across`, the
// last one runs on past the line end by a few bytes.
void codeLine(std::mt19937 &rng, size_t n, uint32_t patternLength, bool across, Bytes &out) {
    if (rng() % 8 == 0) out.insert(out.end(), {0x00, 0x00, 0xFF, static_cast<uint8_t>(rng() % 4)});
    size_t left = n;
    while (left > 0 || across) {
        size_t most = left;
        if (left == 0 || (across && rng() % 3 == 0)) {
            most = left + 1 + rng() % 40;
            across = false;
        }
        const uint32_t kind = rng() % 4;
        if (kind == 0) {
            const size_t k = 1 + rng() % std::min<size_t>(most, 127);
            out.push_back(static_cast<uint8_t>(k | (rng() % 2 ? 0x80 : 0)));
            left -= std::min(k, left);
        } else if (kind == 1 && most >= patternLength) {
            const size_t k = 1 + rng() % std::min<size_t>(most / patternLength, 255);
            out.insert(out.end(), {0x00, static_cast<uint8_t>(k)});
            for (uint32_t i = 0; i < patternLength; ++i) out.push_back(static_cast<uint8_t>(rng()));
            left -= std::min(k * patternLength, left);
        } else if (kind == 2 && rng() % 8 == 0) {
            out.insert(out.end(), {0x00, 0x00, 0x00, 0x07}); // four ignored bytes
        } else {
            const size_t k = 1 + rng() % std::min<size_t>(most, 255);
            out.insert(out.end(), {0x80, static_cast<uint8_t>(k)});
            for (size_t i = 0; i < k; ++i) out.push_back(static_cast<uint8_t>(rng()));
            left -= std::min(k, left);
        }
    }
}

Bytes randomFile(std::mt19937 &rng) {
    static const uint16_t kWidths[] = {1, 2, 7, 8, 9, 16, 17, 23, 24, 25, 40, 120, 129, 1000};
    const uint16_t width = kWidths[rng() % std::size(kWidths)];
    const auto height = static_cast<uint16_t>(rng() % 20);
    const uint32_t patternLength = 1 + rng() % 4;
    const size_t rounding = rng() % 2 ? 16 : 8;
    const size_t lineBytes = 3 * ((size_t{width} + rounding - 1) / rounding * rounding);
    Bytes file = testing_support::header({1, 11, 24, static_cast<uint16_t>(patternLength), 85, 85, width, height});
    std::memcpy(file.data() + 16, "XIMG", 4);
    for (uint32_t y = 0; y < height; ++y) codeLine(rng, lineBytes, patternLength, rng() % 16 == 0, file);
    if (rng() % 4 == 0) file.resize(22 + rng() % (file.size() - 21)); // cut short
    if (rng() % 8 == 0) file.insert(file.end(), 1 + rng() % 100, 0x81); // bytes after the picture
    return file;
}

// The codec's RGB rows, as many as it decoded.
Bytes codecRows(const Bytes &file) {
    testing_support::CodecPicture picture = testing_support::codecDecode(file);
    picture.rgb.resize(size_t{3} * picture.width * picture.rows);
    return picture.rgb;
}

TEST(LineLengthChecks, RandomFilesAgreeWithTheReference) {
    std::mt19937 rng(24);
    testing_support::ScratchDir dir;
    for (int i = 0; i < 600; ++i) {
        const Bytes file = randomFile(rng);
        SCOPED_TRACE("file " + std::to_string(i) + ", " + std::to_string(file.size()) + " bytes");
        for (int32_t buffer : {1, 7, 4096}) {
            LoadSettings settings;
            settings.readBufferSize = buffer;
            settings.bitmapBits = 24;
            ASSERT_EQ(checkLoad(module(), file.data(), file.size(), settings), "") << "buffer " << buffer;
        }
        for (size_t step : {size_t{1}, size_t{13}})
            ASSERT_EQ(checkCodec(file.data(), file.size(), step, GEMIMG_FMT_RGB8), "") << "step " << step;
        const testing_support::LoadOutcome o = testing_support::loadImage(dir.write("r.img", file));
        ASSERT_EQ(codecRows(file), testing_support::toRgb(o));
    }
}

// The widest lines whose two lengths differ (65,528 pixels: 196,584 or
// 196,608 bytes), more than 8 of them: the held lines fill their buffer,
// in both roundings, the lines coded as solid runs with a literal at the
// end of each.
TEST(LineLengthChecks, TheWidestLinesAreHeldWhole) {
    constexpr uint16_t kWidth = 65528;
    for (size_t rounding : {16u, 8u}) {
        SCOPED_TRACE("lines rounded to " + std::to_string(rounding));
        const size_t lineBytes = 3 * ((size_t{kWidth} + rounding - 1) / rounding * rounding);
        Bytes file = testing_support::header({1, 11, 24, 3, 85, 85, kWidth, 10});
        std::memcpy(file.data() + 16, "XIMG", 4);
        for (uint32_t y = 0; y < 10; ++y) {
            size_t left = lineBytes - 5;
            for (; left > 0; left -= std::min<size_t>(left, 127))
                file.push_back(static_cast<uint8_t>(std::min<size_t>(left, 127) | (y % 2 ? 0x80 : 0)));
            file.insert(file.end(), {0x80, 5, 1, 2, 3, static_cast<uint8_t>(y), 5});
        }
        LoadSettings settings;
        settings.readBufferSize = 4096;
        settings.bitmapBits = 24;
        EXPECT_EQ(checkLoad(module(), file.data(), file.size(), settings), "");
        EXPECT_EQ(checkCodec(file.data(), file.size(), 4093, GEMIMG_FMT_RGB8), "");
        testing_support::ScratchDir dir;
        const Bytes rows = codecRows(file);
        ASSERT_EQ(rows.size(), 3u * kWidth * 10);
        EXPECT_EQ(rows, testing_support::toRgb(testing_support::loadImage(dir.write("w.img", file))));
        // The last pixel of each row: the literal's last bytes where the
        // line is rounded to 8, padding (solid) bytes where it is rounded to 16.
        for (size_t y = 0; y < 10; ++y) {
            const uint8_t *last = &rows[3 * kWidth * (y + 1) - 3];
            if (rounding == 8) EXPECT_EQ(Bytes(last, last + 3), (Bytes{3, static_cast<uint8_t>(y), 5})) << y;
            else EXPECT_EQ(Bytes(last, last + 3), Bytes(3, y % 2 ? 0xFF : 0x00)) << y;
        }
    }
}

} // namespace
