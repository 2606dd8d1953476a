// The line coder against the brute-force optimum: segments of every kind,
// with patterns of 1 to 4 bytes, their records written through a sink of any
// size. Up to 255 bytes the plan is the optimum; past that its literals,
// planned without their limit, cost at most two bytes for every 255 over it.
// The records decode back to the segment, and a line of several segments is
// their records one after another.
#include <algorithm>
#include <array>

#include "differential/checks.h"
#include "fixtures/picture_rows.h"
#include "img/writer/line_coder.h"
#include "support/references.h"

namespace differential {
namespace {

using testing_support::Bytes;

bool collect(void *context, const uint8_t *data, int32_t count) {
    auto &b = *static_cast<Bytes *>(context);
    b.insert(b.end(), data, data + count);
    return true;
}

} // namespace

std::string checkLineCoder(uint64_t seed) {
    std::mt19937 rng = caseRandom(seed);
    const uint32_t p = 1 + static_cast<uint32_t>(rng() % 4);
    const uint32_t count = rng() % 4 ? 1 : 1 + static_cast<uint32_t>(rng() % 8);
    // Short segments most often, where the optimum must be met exactly.
    const size_t n = rng() % 2 ? 1 + rng() % 255 : (pickWidth(rng) + 7) / 8;
    const int32_t capacity = pickBufferSize(rng);
    const gemimg::LineLayout layout{count, n};
    Bytes line;
    for (uint32_t s = 0; s < count; ++s) {
        const auto kind = static_cast<gemimg_fixtures::RowKind>(rng() % gemimg_fixtures::kRowKinds);
        const Bytes segment = gemimg_fixtures::pictureRow(kind, rng, n);
        line.insert(line.end(), segment.begin(), segment.end());
    }
    const std::string what = std::to_string(count) + " segments of " + std::to_string(n) + " bytes, pattern " +
                             std::to_string(p) + ", buffer " + std::to_string(capacity) + ": ";

    Bytes buffer(static_cast<size_t>(capacity));
    Bytes all;
    for (uint32_t s = 0; s < count; ++s) {
        const Bytes segment(line.begin() + static_cast<ptrdiff_t>(s * n), line.begin() + static_cast<ptrdiff_t>((s + 1) * n));
        std::vector<uint32_t> cost(n + 1);
        std::vector<uint8_t> choice(n);
        const size_t planned = gemimg::planSegment(segment.data(), n, p, cost.data(), choice.data());
        Bytes records;
        gemimg::ByteSink sink = gemimg::makeByteSink(buffer.data(), capacity, collect, &records);
        gemimg::putSegment(segment.data(), n, p, choice.data(), sink);
        gemimg::flushSink(sink);
        const std::string at = what + "segment " + std::to_string(s) + ": ";
        Bytes back;
        if (!testing_support::decodeRecords(records, p, n, back) || back != segment)
            return at + "the records do not decode to the segment";
        if (planned != records.size())
            return at + "planned " + std::to_string(planned) + " bytes, wrote " + std::to_string(records.size());
        const size_t best = testing_support::optimumRecordBytes(segment, p);
        const size_t allowed = best + (n > 255 ? 2 * (n / 255) : 0);
        if (planned < best || planned > allowed)
            return at + std::to_string(planned) + " bytes where the optimum is " + std::to_string(best);
        all.insert(all.end(), records.begin(), records.end());
    }

    std::vector<uint32_t> storage((gemimg::planWorkBytes(layout) + 3) / 4);
    gemimg::LinePlan plan = gemimg::makeLinePlan(layout, storage.data());
    const size_t planned = gemimg::planLine(line.data(), layout, p, plan);
    Bytes records;
    gemimg::ByteSink sink = gemimg::makeByteSink(buffer.data(), capacity, collect, &records);
    gemimg::putLine(line.data(), layout, p, plan, sink);
    gemimg::flushSink(sink);
    if (records != all || planned != all.size()) return what + "the line is not its segments one after another";
    return {};
}

} // namespace differential
