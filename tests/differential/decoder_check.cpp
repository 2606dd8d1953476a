// The scan-line decoder against the reference decoder: records of every
// kind, cut at the end of their plane or not, for lines of any width and
// planes, read through refills of any size, cut short anywhere.
#include <algorithm>
#include <array>

#include "differential/checks.h"
#include "img/reader/decoder.h"
#include "support/references.h"

namespace differential {

std::string checkDecoder(uint64_t seed) {
    using testing_support::Bytes;
    std::mt19937 rng = caseRandom(seed);
    gemimg::LineShape shape;
    shape.patternLength = std::array<uint32_t, 6>{0, 1, 1, 2, 3, 5}[rng() % 6];
    shape.planes = std::array<uint32_t, 7>{1, 1, 1, 2, 4, 8, 15}[rng() % 7];
    shape.planeBytes = (pickWidth(rng) + 7) / 8;
    if (shape.planes == 1 && rng() % 4 == 0) {
        shape.unit = 3; // Ventura's pixels
        shape.patternLength = 3;
    }
    const size_t lineBytes = shape.lineBytes();
    const int lines = 1 + static_cast<int>(rng() % std::clamp<size_t>(200000 / lineBytes, 1, 6));
    Bytes records = testing_support::randomRecords(rng, shape, lines);
    if (rng() % 4 == 0) records.resize(rng() % (records.size() + 1));
    const int32_t chunk = pickBufferSize(rng);
    const std::string what = std::to_string(shape.planes) + " planes of " + std::to_string(shape.planeBytes) +
                             " bytes, pattern " + std::to_string(shape.patternLength) + ", unit " +
                             std::to_string(shape.unit) + ", reads of " + std::to_string(chunk) + ", line ";

    testing_support::MemoryInput input{records, 0, chunk, {}, 0};
    auto src = gemimg::makeByteSource(testing_support::refillFromMemory, &input);
    size_t at = 0;
    for (int line = 0; line < lines; ++line) {
        const testing_support::ReferenceLine want = testing_support::referenceDecode(records, at, shape);
        // Guard bytes past the line show a store beyond it.
        Bytes got(lineBytes + 64, 0xEE);
        const gemimg::LineDecode d = gemimg::decodeLine(src, shape, got.data());
        if (!std::all_of(got.begin() + static_cast<ptrdiff_t>(lineBytes), got.end(), [](uint8_t b) { return b == 0xEE; }))
            return what + std::to_string(line) + ": stored past the line";
        got.resize(lineBytes);
        if (d.status != want.status) return what + std::to_string(line) + ": another end of input";
        if (want.status != gemimg::ReadStatus::ok) break;
        if (got != want.line) return what + std::to_string(line) + ": other bytes";
        if (d.copies != want.copies) return what + std::to_string(line) + ": another line repeat";
        if (input.at - (src.filled - src.position) != at) return what + std::to_string(line) + ": other records taken";
    }
    return {};
}

} // namespace differential
