// Rows to scan lines against the plain form: rowToLine (sixteen bytes of
// the row at once where the machine has vectors) and rowToLineWords (whole
// columns of eight pixels from the row's bytes at once) give the line
// rowToLinePixelByPixel gives, at every depth the writer takes and every
// width from 1 to 65,535, on rows of every kind.
#include <algorithm>

#include "differential/checks.h"
#include "fixtures/picture_rows.h"
#include "img/writer/image_writer.h"

namespace differential {

std::string checkPlanes(uint64_t seed) {
    std::mt19937 rng = caseRandom(seed);
    static constexpr uint32_t kPlanes[] = {1, 2, 4, 8, 24};
    gemimg::ImageFormat f;
    f.planes = kPlanes[rng() % std::size(kPlanes)];
    f.width = pickWidth(rng);
    f.height = 1;
    const size_t rowBytes = gemimg::packedRowBytes(f.planes, f.width);
    const size_t lineBytes = gemimg::lineLayoutFor(f).lineBytes();
    const std::string what = std::to_string(f.planes) + " planes, width " + std::to_string(f.width) + ": ";
    for (int round = 0; round < 4; ++round) {
        // The row alone in its memory: a read past its end is caught.
        const auto kind = static_cast<gemimg_fixtures::RowKind>(rng() % gemimg_fixtures::kRowKinds);
        const gemimg_fixtures::Bytes row = gemimg_fixtures::pictureRow(kind, rng, rowBytes);
        std::vector<uint8_t> fast(lineBytes, 0xA5), words(lineBytes, 0x3C), plain(lineBytes, 0x5A);
        gemimg::rowToLine(row.data(), f, fast.data());
        gemimg::rowToLineWords(row.data(), f, words.data());
        gemimg::rowToLinePixelByPixel(row.data(), f, plain.data());
        for (const auto &[form, line] : {std::pair{"rowToLine", &fast}, std::pair{"rowToLineWords", &words}}) {
            if (*line != plain) {
                const auto i = std::mismatch(line->begin(), line->end(), plain.begin()).first - line->begin();
                return what + form + ": line byte " + std::to_string(i) + " differs from the plain form's";
            }
        }
    }
    return {};
}

} // namespace differential
