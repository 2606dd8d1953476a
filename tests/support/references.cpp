/*
 * Slow, direct versions of the record encoder and decoder, used to judge faster code. One function
 * writes records greedily, another finds the smallest possible size by dynamic programming, and a
 * third turns records back into bytes. For the streaming decoder, randomRecords makes input,
 * refillFromMemory feeds it in pieces, and referenceDecode reads the same bytes line by line for
 * comparison.
 */
#include "support/references.h"

#include <algorithm>
#include <cstdint>

#include "fixtures/reference_decoder.h"

namespace testing_support {

// Scans from the left and holds single bytes back in literal until a run, a full literal or the
// end of the row forces them out. The row 00 00 00 05 gives 03 for the run, then 80 01 05 for the
// literal.
Bytes referenceEncode(const Bytes &raw, bool invert) {
    Bytes b = raw;
    if (invert)
        for (auto &v : b) v = static_cast<uint8_t>(~v);
    Bytes out, literal;
    auto flushLiteral = [&] {
        if (literal.empty()) return;
        out.push_back(0x80);
        out.push_back(static_cast<uint8_t>(literal.size()));
        out.insert(out.end(), literal.begin(), literal.end());
        literal.clear();
    };
    const size_t w = b.size();
    size_t p = 0;
    while (p < w) {
        size_t r = 0;
        // The last byte has no right neighbour to compare with. This test and the break below keep
        // b[p + r + 1] inside the row.
        if (p < w - 1)
            while (r < 126 && b[p + r] == b[p + r + 1]) {
                ++r;
                if (p + r == w - 1) break;
            }
        if (r == 0) {
            if (literal.size() == 126) flushLiteral();
            literal.push_back(b[p++]);
            continue;
        }
        // Pending literals precede the run in the row, so they must be written before it.
        flushLiteral();
        const size_t n = r + 1;
        // n lies between 2 and 127, so 0x80 + n fits a byte and can be neither 0x80, the literal
        // code, nor a solid run of 00.
        if (b[p] == 0xFF) out.push_back(static_cast<uint8_t>(0x80 + n));
        else if (b[p] == 0) out.push_back(static_cast<uint8_t>(n));
        else out.insert(out.end(), {0x00, static_cast<uint8_t>(n), b[p]});
        p += n;
    }
    flushLiteral();
    return out;
}

// Works backwards: best[x] is the cheapest coding of the bytes from x to the end, so each choice
// at x only adds its own cost to a value already known. With p = 1, the bytes 05 05 05 cost 5 as a
// literal but 3 as a pattern repeated three times, so best[0] is 3. An empty segment costs 0.
size_t optimumRecordBytes(const Bytes &b, size_t p) {
    const size_t n = b.size();
    std::vector<size_t> best(n + 1, SIZE_MAX);
    best[n] = 0;
    for (size_t x = n; x-- > 0;) {
        size_t m = SIZE_MAX;
        for (size_t len = 1; len <= 255 && x + len <= n; ++len) m = std::min(m, 2 + len + best[x + len]);
        if (b[x] == 0x00 || b[x] == 0xFF)
            for (size_t len = 1; len <= 127 && x + len <= n && b[x + len - 1] == b[x]; ++len)
                m = std::min(m, 1 + best[x + len]);
        // Starts at two repeats because a single one costs 2 + p, the same as a literal of p
        // bytes. Each new repeat is compared with the first, and a mismatch ends the search since
        // longer runs would contain it too.
        for (size_t k = 2; k <= 255 && x + k * p <= n; ++k) {
            if (!std::equal(b.begin() + static_cast<ptrdiff_t>(x + (k - 1) * p),
                            b.begin() + static_cast<ptrdiff_t>(x + k * p), b.begin() + static_cast<ptrdiff_t>(x)))
                break;
            m = std::min(m, 2 + p + best[x + k * p]);
        }
        best[x] = m;
    }
    return best[0];
}

bool decodeRecords(const Bytes &records, uint32_t p, size_t n, Bytes &out) {
    out.clear();
    for (size_t i = 0; i < records.size();) {
        const uint8_t c = records[i++];
        if (c == 0x00) {
            // Needs the count byte and p pattern bytes to be present. A zero count is rejected, so
            // the four-byte 00 00 records that randomRecords writes do not decode here.
            if (i + 1 + p > records.size() || records[i] == 0) return false;
            const uint8_t k = records[i++];
            for (uint8_t t = 0; t < k; ++t)
                out.insert(out.end(), records.begin() + static_cast<ptrdiff_t>(i),
                           records.begin() + static_cast<ptrdiff_t>(i + p));
            i += p;
        } else if (c == 0x80) {
            if (i >= records.size() || i + 1 + records[i] > records.size()) return false;
            const uint8_t m = records[i++];
            out.insert(out.end(), records.begin() + static_cast<ptrdiff_t>(i),
                       records.begin() + static_cast<ptrdiff_t>(i + m));
            i += m;
        } else {
            // The low seven bits are the length and the top bit picks the value: 83 gives three FF
            // bytes, 03 three 00 bytes.
            out.insert(out.end(), c & 0x7F, (c & 0x80) != 0 ? 0xFF : 0x00);
        }
        // Checked after every record, so malformed input cannot grow the output by more than one
        // record past n.
        if (out.size() > n) return false;
    }
    return out.size() == n;
}

// Ten bytes with a chunk of 4 arrive as 4, 4, 2 and then 0, which marks the end. Each call
// replaces the block, so the pointer from the call before is no longer valid.
ptrdiff_t refillFromMemory(void *context, const uint8_t **data) {
    auto *in = static_cast<MemoryInput *>(context);
    ++in->refills;
    const size_t n = std::min(static_cast<size_t>(in->chunk), in->data.size() - in->at);
    const auto from = in->data.begin() + static_cast<long>(in->at);
    in->block = Bytes(from, from + static_cast<long>(n));
    in->at += n;
    *data = in->block.data();
    return static_cast<ptrdiff_t>(n);
}


// Planes are decoded one after another into their own slices of the line. If one cannot be
// completed, the planes already decoded are dropped and an empty line with status ended is
// returned. In both cases at moves to where reading stopped.
ReferenceLine referenceDecode(const Bytes &in, size_t &at, const gemimg::LineShape &shape) {
    ReferenceLine r;
    r.line.assign(shape.lineBytes(), 0);
    gemimg_fixtures::Records records{in.data(), in.size(), at};
    int32_t copies = 1;
    for (uint32_t plane = 0; plane < shape.planes; ++plane) {
        if (!gemimg_fixtures::modelPlane(records, shape.patternLength, shape.unit,
                                         r.line.data() + plane * shape.planeBytes, shape.planeBytes, plane == 0, copies)) {
            at = records.at;
            return {gemimg::ReadStatus::ended, 1, {}};
        }
    }
    at = records.at;
    r.copies = static_cast<uint32_t>(copies);
    return r;
}

// Draws directly from the generator, without library distributions, so a seed gives the same
// records on every platform.
Bytes randomRecords(std::mt19937 &rng, const gemimg::LineShape &shape, int lines) {
    Bytes out;
    const uint32_t unit = shape.unit;
    const uint32_t patternLength = shape.patternLength;
    auto length = [&](size_t most) -> size_t {
        if (most == 0) return 0;
        // Short ones mostly, long ones often enough, and the whole rest.
        switch (rng() % 4) {
        case 0: return most;
        case 1: return rng() % most + 1;
        default: return rng() % std::min<size_t>(most, 12) + 1;
        }
    };
    // A count that cuts the record at the end of the plane, when one fits.
    auto over = [&](size_t left, size_t per, size_t limit) -> size_t {
        // Rounding down and adding at least 1 always passes the end: with 10 bytes left and 4 per
        // item, n is 3 to 5, or 12 bytes and more. Zero means that no such count fits the record's
        // limit, and callers then take a normal length.
        const size_t n = left / per + 1 + rng() % 3;
        return n <= limit ? n : 0;
    };
    for (int line = 0; line < lines; ++line) {
        // About one line in eight starts with a line repeat count, placed before the first plane;
        // its count byte may be any value, zero included.
        if (rng() % 8 == 0) out.insert(out.end(), {0x00, 0x00, 0xFF, static_cast<uint8_t>(rng())});
        for (uint32_t plane = 0; plane < shape.planes; ++plane) {
            size_t left = shape.planeBytes;
            while (left > 0) {
                const bool cut = rng() % 16 == 0;
                switch (rng() % 6) {
                case 0:
                case 1: {
                    size_t n = cut ? over(left, unit, 127) : 0;
                    if (n == 0) n = length(std::min<size_t>(left / unit, 127));
                    // When less than one unit is left, length gives 0, and a count of 1 then runs
                    // past the end. This also keeps the code from being 00 or 80, which start
                    // other records, and guarantees that the loop can finish.
                    if (n == 0) n = 1;
                    out.push_back(static_cast<uint8_t>(n | (rng() & 1 ? 0x80 : 0)));
                    left -= std::min(left, n * unit);
                    break;
                }
                case 2:
                case 3: {
                    size_t n = cut ? over(left, unit, 255) : 0;
                    // May stay 0 when less than a unit is left, which writes an empty literal and
                    // leaves the remainder to a later draw.
                    if (n == 0) n = length(std::min<size_t>(left / unit, 255));
                    out.insert(out.end(), {0x80, static_cast<uint8_t>(n)});
                    for (size_t i = 0; i < n * unit; ++i) out.push_back(static_cast<uint8_t>(rng()));
                    left -= std::min(left, n * unit);
                    break;
                }
                case 4: {
                    if (patternLength == 0) break;
                    size_t k = cut ? over(left, patternLength, 255) : 0;
                    if (k == 0) k = length(std::min<size_t>(left / patternLength, 255));
                    // No whole pattern fits, so nothing is written and the loop draws another
                    // kind.
                    if (k == 0) break;
                    out.insert(out.end(), {0x00, static_cast<uint8_t>(k)});
                    for (uint32_t i = 0; i < patternLength; ++i) out.push_back(static_cast<uint8_t>(rng()));
                    left -= std::min(left, k * patternLength);
                    break;
                }
                default: // four bytes that store nothing
                    out.insert(out.end(), {0x00, 0x00, static_cast<uint8_t>(rng() % 2 ? 0xFF : rng()),
                                           static_cast<uint8_t>(rng())});
                    break;
                }
            }
        }
    }
    return out;
}

} // namespace testing_support
