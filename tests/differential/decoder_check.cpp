// The scan-line decoder against the reference decoder: records of every
// kind, cut at the end of their plane or not, random bytes, and what the
// one-plane encoder writes of pictures' rows, for lines of any width and
// planes, read through refills of any size, cut short anywhere.
#include <algorithm>
#include <array>

#include "differential/checks.h"
#include "fixtures/picture_rows.h"
#include "img/reader/decoder.h"
#include "img/writer/one_plane_coder.h"
#include "support/references.h"

namespace differential {
namespace {

bool collect(void *context, const uint8_t *data, int32_t count) {
    auto &b = *static_cast<std::vector<uint8_t> *>(context);
    b.insert(b.end(), data, data + count);
    return true;
}

} // namespace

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
    const uint32_t source = static_cast<uint32_t>(rng() % 8);
    if (source == 1) {
        // What the one-plane encoder writes of pictures' rows, plane by plane.
        shape.unit = 1;
        shape.patternLength = 1;
    }
    const size_t lineBytes = shape.lineBytes();
    const int lines = 1 + static_cast<int>(rng() % std::clamp<size_t>(200000 / lineBytes, 1, 6));
    Bytes records;
    if (source == 0) {
        // Random bits: any byte stream decodes as the reference decodes it.
        records.resize(rng() % (lineBytes * static_cast<size_t>(lines) + 64));
        for (auto &b : records) b = static_cast<uint8_t>(rng());
    } else if (source == 1) {
        Bytes block(static_cast<size_t>(pickBufferSize(rng)));
        gemimg::ByteSink sink = gemimg::makeByteSink(block.data(), static_cast<int32_t>(block.size()), collect, &records);
        for (int line = 0; line < lines * static_cast<int>(shape.planes); ++line) {
            const auto kind = static_cast<gemimg_fixtures::RowKind>(rng() % gemimg_fixtures::kRowKinds);
            const Bytes plane = gemimg_fixtures::pictureRow(kind, rng, shape.planeBytes);
            gemimg::encodeRow(plane.data(), plane.size(), false, sink);
        }
        gemimg::flushSink(sink);
    } else {
        records = testing_support::randomRecords(rng, shape, lines);
    }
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
