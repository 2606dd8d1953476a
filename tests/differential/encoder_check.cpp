// The one-plane encoder against the record definition: rows of every kind
// and width, one after another through one sink of any size that already
// holds any number of bytes when the first row begins.
#include <algorithm>

#include "differential/checks.h"
#include "fixtures/picture_rows.h"
#include "img/writer/one_plane_coder.h"
#include "support/references.h"

namespace differential {
namespace {

using Bytes = std::vector<uint8_t>;

struct Flushed {
    Bytes bytes;
    std::vector<int32_t> counts;
};

bool collect(void *context, const uint8_t *data, int32_t count) {
    auto &f = *static_cast<Flushed *>(context);
    f.bytes.insert(f.bytes.end(), data, data + count);
    f.counts.push_back(count);
    return true;
}

constexpr size_t kGuard = 256;
constexpr uint8_t kGuardByte = 0xA5;

} // namespace

std::string checkEncoder(uint64_t seed) {
    std::mt19937 rng = caseRandom(seed);
    const int32_t capacity = pickBufferSize(rng);
    // Mostly near the end of the buffer, where the room runs out.
    const int32_t prefill = rng() % 2 ? capacity - 1 - static_cast<int32_t>(rng() % std::min(capacity, 3000))
                                      : static_cast<int32_t>(rng() % static_cast<uint32_t>(capacity));
    const uint32_t width = pickWidth(rng);
    const size_t rowBytes = (width + 7) / 8;
    const size_t rows = 1 + rng() % std::max<size_t>(1, std::min<size_t>(8, 40000 / rowBytes));

    Flushed out;
    Bytes memory(static_cast<size_t>(capacity) + kGuard, kGuardByte);
    gemimg::ByteSink sink = gemimg::makeByteSink(memory.data(), capacity, collect, &out);
    sink.fill = prefill;
    Bytes want;
    std::string shape = "buffer " + std::to_string(capacity) + " holding " + std::to_string(prefill) + ", width " +
                        std::to_string(width);
    for (size_t r = 0; r < rows; ++r) {
        const auto kind = static_cast<gemimg_fixtures::RowKind>(rng() % gemimg_fixtures::kRowKinds);
        const bool invert = rng() & 1;
        // The row alone in its memory: a read past its end is caught.
        const Bytes row = gemimg_fixtures::pictureRow(kind, rng, rowBytes);
        gemimg::encodeRow(row.data(), row.size(), invert, sink);
        if (!std::all_of(memory.end() - kGuard, memory.end(), [](uint8_t b) { return b == kGuardByte; }))
            return shape + ": row " + std::to_string(r) + " stored past the buffer";
        const Bytes records = testing_support::referenceEncode(row, invert);
        want.insert(want.end(), records.begin(), records.end());
    }
    gemimg::flushSink(sink);
    if (out.bytes.size() < static_cast<size_t>(prefill)) return shape + ": the bytes the buffer held were lost";
    const Bytes got(out.bytes.begin() + prefill, out.bytes.end());
    if (got != want) {
        const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
        return shape + ": " + std::to_string(rows) + " rows give other records than the definition, from byte " +
               std::to_string(at) + " (" + std::to_string(got.size()) + " bytes, " + std::to_string(want.size()) +
               " expected)";
    }
    for (size_t i = 0; i + 1 < out.counts.size(); ++i)
        if (out.counts[i] != capacity) return shape + ": flush " + std::to_string(i) + " of a buffer not full";
    return {};
}

} // namespace differential
