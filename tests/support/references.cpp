#include "support/references.h"

#include <algorithm>
#include <cstdint>

namespace testing_support {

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
        flushLiteral();
        const size_t n = r + 1;
        if (b[p] == 0xFF) out.push_back(static_cast<uint8_t>(0x80 + n));
        else if (b[p] == 0) out.push_back(static_cast<uint8_t>(n));
        else out.insert(out.end(), {0x00, static_cast<uint8_t>(n), b[p]});
        p += n;
    }
    flushLiteral();
    return out;
}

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
            out.insert(out.end(), c & 0x7F, (c & 0x80) != 0 ? 0xFF : 0x00);
        }
        if (out.size() > n) return false;
    }
    return out.size() == n;
}

} // namespace testing_support
