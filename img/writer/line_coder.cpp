#include "img/writer/line_coder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "img/writer/byte_words.h"

namespace gemimg {
namespace {

// What the planner chose at a byte. The low two bits: the record that
// starts there when a record starts there. kClose: when a literal is open
// at this byte, it ends just before it and a record starts here.
constexpr uint8_t kLiteral = 0;
constexpr uint8_t kSolid = 1;
constexpr uint8_t kPattern = 2;
constexpr uint8_t kStartMask = 3;
constexpr uint8_t kClose = 4;
// Bits 3 up: how much shorter than it could be the run that starts there
// is, in bytes for a solid run and in copies for a pattern run.
constexpr uint32_t kShortShift = 3;

// A run record's length: the longest there is, less what the plan left off.
inline size_t shortBy(uint8_t choice) { return choice >> kShortShift; }

inline bool isSolidByte(uint8_t v) { return v == 0x00 || v == 0xFF; }

// How many of the first count bytes of a and b are equal, one after
// another; eight at a time.
inline size_t matchingBytes(const uint8_t *a, const uint8_t *b, size_t count) {
    size_t i = 0;
    while (i + 8 <= count) {
        const uint64_t d = loadLow(a + i) ^ loadLow(b + i);
        if (d != 0) return i + static_cast<size_t>(std::countr_zero(d)) / 8;
        i += 8;
    }
    while (i < count && a[i] == b[i]) ++i;
    return i;
}

// Bytes equal to bytes[x] from x on, at most limit.
size_t equalRun(const uint8_t *bytes, size_t x, size_t n, size_t limit) {
    const size_t stop = std::min(n, x + limit);
    return 1 + matchingBytes(bytes + x + 1, bytes + x, stop - x - 1);
}

// Copies of the pattern at x that follow one another from x on, at most
// kPatternRepeatLimit. Pattern lengths of 1 to 3 (kFixed) are constants.
template <size_t kFixed>
inline size_t patternCopies(const uint8_t *bytes, size_t x, size_t n, size_t patternLength) {
    const size_t p = kFixed != 0 ? kFixed : patternLength;
    if (p == 0 || n - x < p) return 0;
    const size_t stop = std::min(n, x + kPatternRepeatLimit * p);
    return (p + matchingBytes(bytes + x + p, bytes + x, stop - x - p)) / p;
}

// A record of a few bytes; straight into the buffer where it has the room.
inline void putRecord(ByteSink &sink, const uint8_t *bytes, size_t n) {
    if (!sink.failed && static_cast<size_t>(sink.capacity - sink.fill) > n) {
        uint8_t *out = sink.data + sink.fill;
        for (size_t i = 0; i < n; ++i) out[i] = bytes[i];
        sink.fill += static_cast<int32_t>(n);
    } else {
        putBytes(sink, bytes, n);
    }
}

// Bytes of a literal of n bytes, split into records of at most 255.
inline size_t literalSize(size_t n) {
    const size_t records = (n + kLongLiteralLimit - 1) / kLongLiteralLimit;
    return n + 2 * records;
}

void putLiteral(ByteSink &sink, const uint8_t *bytes, size_t n) {
    while (n > 0) {
        const size_t part = std::min(n, kLongLiteralLimit);
        const uint8_t head[2] = {0x80, static_cast<uint8_t>(part)};
        putRecord(sink, head, 2);
        putBytes(sink, bytes, part);
        bytes += part;
        n -= part;
    }
}

// Where the literal that starts at x ends: the first byte after x whose
// choice closes it, or n. Eight choices at a time.
inline size_t literalEnd(const uint8_t *choice, size_t x, size_t n) {
    constexpr uint64_t kCloseBits = 0x0404040404040404ull;
    ++x;
    while (x + 8 <= n) {
        const uint64_t closes = loadLow(choice + x) & kCloseBits;
        if (closes != 0) return x + static_cast<size_t>(std::countr_zero(closes)) / 8;
        x += 8;
    }
    while (x < n && (choice[x] & kClose) == 0) ++x;
    return x;
}

// Walks the records the plan chose for a segment, in order, and hands each
// to out: out.solid(v, run), out.pattern(at, copies), out.literal(at,
// length) (a literal as planned, before it is cut at 255), until
// out.stopped(). Pattern lengths of 1 to 3 (kFixed) are constants.
template <size_t kFixed, class Out>
inline void walkRecords(const uint8_t *bytes, size_t n, size_t patternLength, const uint8_t *choice, Out &out) {
    const size_t p = kFixed != 0 ? kFixed : patternLength;
    size_t x = 0;
    while (x < n && !out.stopped()) {
        const uint8_t c = choice[x];
        switch (c & kStartMask) {
        case kSolid: {
            const size_t run = equalRun(bytes, x, n, kSolidLimit) - shortBy(c);
            out.solid(bytes[x], run);
            x += run;
            break;
        }
        case kPattern: {
            const size_t copies = patternCopies<kFixed>(bytes, x, n, p) - shortBy(c);
            out.pattern(bytes + x, copies);
            x += copies * p;
            break;
        }
        default: {
            const size_t start = x;
            x = literalEnd(choice, x, n);
            out.literal(bytes + start, x - start);
        }
        }
    }
}

// The solid record of a run of v.
inline uint8_t solidRecord(uint8_t v, size_t run) { return static_cast<uint8_t>(v == 0xFF ? 0x80 + run : run); }

// Counts the bytes the records take.
struct CountRecords {
    size_t p;
    size_t size = 0;
    bool stopped() const { return false; }
    void solid(uint8_t, size_t) { size += 1; }
    void pattern(const uint8_t *, size_t) { size += 2 + p; }
    void literal(const uint8_t *, size_t length) { size += literalSize(length); }
};

template <size_t kFixed>
size_t plannedSizeOf(const uint8_t *bytes, size_t n, size_t patternLength, const uint8_t *choice) {
    CountRecords out{kFixed != 0 ? kFixed : patternLength};
    walkRecords<kFixed>(bytes, n, patternLength, choice, out);
    return out.size;
}

size_t plannedSize(const uint8_t *bytes, size_t n, size_t p, const uint8_t *choice) {
    switch (p) {
    case 1: return plannedSizeOf<1>(bytes, n, 1, choice);
    case 2: return plannedSizeOf<2>(bytes, n, 2, choice);
    case 3: return plannedSizeOf<3>(bytes, n, 3, choice);
    default: return plannedSizeOf<0>(bytes, n, p, choice);
    }
}

} // namespace

LinePlan makeLinePlan(const LineLayout &layout, void *storage) {
    LinePlan plan;
    plan.lineBytes = layout.lineBytes();
    plan.segments = layout.count;
    plan.cost = static_cast<uint32_t *>(storage);
    plan.choice = reinterpret_cast<uint8_t *>(plan.cost + plan.lineBytes + layout.count);
    return plan;
}

namespace {

// The shortest records from the end of the segment backwards. cost[x] is the
// size of the best records for bytes x.. when a record starts at x; open is
// the same with a literal already open at x (its two head bytes paid). A
// literal is modelled without its 255-byte limit. Pattern lengths of 1 to 3
// get their own copy of the loop, with the length a constant.
//
// One step of it, at x, is planStep. Byte by byte (kSkip false) it is the
// plain definition. With kSkip, stretches of plain bytes (neither 00 nor FF,
// and not equal to the byte a pattern length on) are taken eight at a time:
// no run can start on such a byte, so a literal goes on through it, which
// the step would choose there too.
struct PlanState {
    uint32_t open = 0;   // for x + 1
    size_t run = 0;      // bytes equal to bytes[x] from x on
    size_t periodic = 0; // i >= 0 with bytes[x + i] == bytes[x + i + p], one after another
};

template <size_t kFixed>
inline void planStep(const uint8_t *bytes, size_t n, size_t p, size_t x, uint32_t *cost, uint8_t *choice,
                     PlanState &s) {
    // Solid runs may stop this much short of their end, in bytes.
    const size_t shortest = std::min<size_t>(p, 32);
    const uint8_t v = bytes[x];
    s.run = x + 1 < n && bytes[x + 1] == v ? s.run + 1 : 1;
    s.periodic = x + p < n && bytes[x + p] == v ? s.periodic + 1 : 0;

    uint32_t best = 3 + s.open;
    uint8_t start = kLiteral;
    if (isSolidByte(v)) {
        // As long as it goes, or short of that by less than a pattern,
        // so that a pattern run can start in its last bytes.
        const size_t longest = std::min(s.run, kSolidLimit);
        for (size_t len = longest; len > 0 && len + shortest > longest; --len) {
            const uint32_t c = 1 + cost[x + len];
            if (c < best || (c == best && len == longest)) {
                best = c;
                start = static_cast<uint8_t>(kSolid | (longest - len) << kShortShift);
            }
        }
    }
    if (p > 0 && s.periodic >= p) {
        // All the copies there are, or one fewer, which leaves the last
        // copy to the records after it.
        const size_t copies = std::min((p + s.periodic) / p, kPatternRepeatLimit);
        for (size_t k = copies; k >= 2 && k + 1 >= copies; --k) {
            const auto c = static_cast<uint32_t>(2 + p + cost[x + k * p]);
            if (c < best || (c == best && k == copies && (start & kStartMask) != kSolid)) {
                best = c;
                start = static_cast<uint8_t>(kPattern | (copies - k) << kShortShift);
            }
        }
    }
    cost[x] = best;
    if (best <= 1 + s.open) {
        s.open = best;
        start |= kClose;
    } else {
        s.open += 1;
    }
    choice[x] = start;
}

// planStep with the same choices made by selection rather than by branches
// where it can be, for the planner's fast form: a byte that may start a run
// costs no mispredicted jump. A candidate that cannot be taken costs kNever.
constexpr uint32_t kNever = 0x7FFFFFFF;

template <size_t kFixed>
inline void planStepSelecting(const uint8_t *bytes, size_t n, size_t p, size_t x, uint32_t *cost, uint8_t *choice,
                              PlanState &s) {
    if (kFixed == 0) {
        planStep<kFixed>(bytes, n, p, x, cost, choice, s);
        return;
    }
    constexpr size_t kP = kFixed;
    const uint8_t v = bytes[x];
    const bool same = x + 1 < n && bytes[x + 1] == v;
    s.run = same ? s.run + 1 : 1;
    const bool periodicHere = x + kP < n && bytes[x + kP] == v;
    s.periodic = periodicHere ? s.periodic + 1 : 0;

    uint32_t best = 3 + s.open;
    uint32_t start = kLiteral;
    const bool solid = isSolidByte(v);
    const size_t longest = solid ? std::min(s.run, kSolidLimit) : 0;
    for (size_t i = 0; i < kP; ++i) {
        // len = longest - i, where that is a length at all.
        const size_t len = longest > i ? longest - i : 0;
        const uint32_t c = len > 0 ? 1 + cost[x + len] : kNever;
        const bool take = i == 0 ? c <= best : c < best;
        best = take ? c : best;
        start = take ? static_cast<uint32_t>(kSolid | i << kShortShift) : start;
    }
    const bool pattern = s.periodic >= kP;
    const size_t copies = pattern ? std::min((kP + s.periodic) / kP, kPatternRepeatLimit) : 2;
    {
        const uint32_t c = pattern ? static_cast<uint32_t>(2 + kP + cost[x + copies * kP]) : kNever;
        const bool take = c < best || (c == best && (start & kStartMask) != kSolid);
        best = take ? c : best;
        start = take ? kPattern : start;
    }
    {
        const bool fewer = pattern && copies >= 3;
        const uint32_t c = fewer ? static_cast<uint32_t>(2 + kP + cost[x + (copies - 1) * kP]) : kNever;
        const bool take = c < best;
        best = take ? c : best;
        start = take ? static_cast<uint32_t>(kPattern | 1u << kShortShift) : start;
    }
    cost[x] = best;
    const bool close = best <= 1 + s.open;
    s.open = close ? best : s.open + 1;
    choice[x] = static_cast<uint8_t>(start | (close ? kClose : 0));
}

constexpr uint64_t kSevenBits = 0x7F7F7F7F7F7F7F7Full;

// The high bit of every byte of v that is 0, and no other bit.
inline uint64_t zeroBytes(uint64_t v) { return ~(((v & kSevenBits) + kSevenBits) | v | kSevenBits); }

// Pattern lengths up to this are looked at whole when the planner looks for
// plain bytes; past it only the first byte of the pattern is, which finds
// fewer plain bytes, never one that is not.
constexpr size_t kWholePatternLook = 8;

// Whether x is a plain byte: neither 00 nor FF, and no pattern run can start
// there (the p bytes from x are not the p bytes after them).
inline bool isPlainByte(const uint8_t *bytes, size_t n, size_t p, size_t x) {
    if (isSolidByte(bytes[x])) return false;
    if (p == 0 || x + 2 * p > n) return true;
    const size_t look = p <= kWholePatternLook ? p : 1;
    for (size_t i = 0; i < look; ++i)
        if (bytes[x + i] != bytes[x + i + p]) return true;
    return false;
}

// The first of the plain bytes that end at x: the least a <= x with every
// byte of a .. x - 1 plain.
template <size_t kFixed, bool kVector>
inline size_t plainStretchStart(const uint8_t *bytes, size_t n, size_t p, size_t x) {
    const size_t look = p <= kWholePatternLook ? p : 1;
    size_t a = x;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the machine has the vectors.
    if (kVector) {
        const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8(-1);
        while (a >= 16 && a + 2 * p <= n + 1) {
            const auto *at = reinterpret_cast<const __m128i *>(bytes + a - 16);
            const __m128i w = _mm_loadu_si128(at);
            __m128i special = _mm_or_si128(_mm_cmpeq_epi8(w, zero), _mm_cmpeq_epi8(w, ones));
            if (p > 0) {
                __m128i pattern = _mm_cmpeq_epi8(w, _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + a - 16 + p)));
                for (size_t i = 1; i < (kFixed != 0 ? kFixed : look); ++i)
                    pattern = _mm_and_si128(
                        pattern, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + a - 16 + i)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + a - 16 + i + p))));
                special = _mm_or_si128(special, pattern);
            }
            const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(special));
            if (mask != 0) return a - 16 + static_cast<size_t>(31 - std::countl_zero(mask)) + 1;
            a -= 16;
        }
    }
#endif
    // The eight bytes below a, each with the p after it and the p after those.
    while (a >= 8 && a + 2 * p <= n + 1) {
        const uint64_t w = loadLow(bytes + a - 8);
        uint64_t special = zeroBytes(w) | zeroBytes(~w);
        if (p > 0) {
            uint64_t pattern = zeroBytes(w ^ loadLow(bytes + a - 8 + p));
            for (size_t i = 1; i < (kFixed != 0 ? kFixed : look); ++i)
                pattern &= zeroBytes(loadLow(bytes + a - 8 + i) ^ loadLow(bytes + a - 8 + i + p));
            special |= pattern;
        }
        if (special != 0) return a - 8 + static_cast<size_t>(63 - std::countl_zero(special)) / 8 + 1;
        a -= 8;
    }
    while (a > 0 && isPlainByte(bytes, n, p, a - 1)) --a;
    return a;
}

// The first byte of the run of v that ends at x, looking no lower than
// lowest; eight bytes at a time.
inline size_t runStart(const uint8_t *bytes, size_t lowest, size_t x, uint8_t v) {
    const uint64_t all = 0x0101010101010101ull * v;
    while (x - lowest >= 8) {
        const uint64_t d = loadLow(bytes + x - 8) ^ all;
        if (d != 0) return x - 8 + static_cast<size_t>(63 - std::countl_zero(d)) / 8 + 1;
        x -= 8;
    }
    while (x > lowest && bytes[x - 1] == v) --x;
    return x;
}

// The plan of bytes y .. x - 1 in one go: choice c, and cost top at x - 1,
// rising by step a byte down. Written eight entries at a time from x down,
// the last eight may reach below y (not below 0): those bytes are planned
// later, which writes them again.
inline void fillPlan(uint32_t *cost, uint8_t *choice, size_t y, size_t x, uint32_t top, uint32_t step, uint8_t c) {
    const uint64_t choices = 0x0101010101010101ull * c;
    uint32_t at = top;
    while (x > y) {
        if (x >= 8) {
            for (size_t k = 0; k < 8; ++k) cost[x - 1 - k] = at + static_cast<uint32_t>(k) * step;
            std::memcpy(choice + x - 8, &choices, 8);
            at += 8 * step;
            x -= 8;
        } else {
            for (; x > y; --x, at += step) {
                cost[x - 1] = at;
                choice[x - 1] = c;
            }
        }
    }
}

// Pattern length 1, inside a run of 00 or FF whose end e is d bytes on,
// 127 < d <= 255: the solid run of 127 bytes ends inside the run, the pattern
// runs at e or e - 1. While the literal that may be open costs no less than
// the best of them, the step's choice is the cheapest, the solid run first
// on a tie, then all the copies; taken byte by byte without the step.
inline size_t fillLongSolidRun(const uint8_t *bytes, size_t x, uint32_t *cost, uint8_t *choice, PlanState &s) {
    const uint8_t v = bytes[x];
    const size_t e = x + s.run;
    const uint32_t whole = 3 + cost[e];
    const uint32_t fewer = 3 + cost[e - 1];
    size_t y = x;
    uint32_t open = s.open;
    while (y > 0 && bytes[y - 1] == v && e - (y - 1) <= kPatternRepeatLimit) {
        const size_t at = y - 1;
        uint32_t best = 1 + cost[at + kSolidLimit];
        uint8_t take = kSolid;
        if (whole < best) {
            best = whole;
            take = kPattern;
        }
        if (fewer < best) {
            best = fewer;
            take = static_cast<uint8_t>(kPattern | 1u << kShortShift);
        }
        if (open + 1 < best) break;
        cost[at] = best;
        choice[at] = static_cast<uint8_t>(take | kClose);
        open = best;
        y = at;
    }
    s.open = open;
    s.run = e - y;
    s.periodic = s.run - 1;
    return x - y;
}

// Pattern length 1, inside a run of one byte whose end e is d bytes on
// (3 <= d, and d at most 127 for 00 or FF, 255 for another byte): the run
// records that can start there all end at e or e - 1, so what they cost does
// not change from byte to byte. Once the literal that may be open costs no
// less than the best of them, each byte of the run down to that limit takes
// the same choice at the same cost, which the step would make one by one.
// A run of 00 or FF goes on past 127 through fillLongSolidRun. Returns the
// bytes so taken (0 where the step must go on).
inline size_t fillRun(const uint8_t *bytes, size_t x, uint32_t *cost, uint8_t *choice, PlanState &s) {
    const uint8_t v = bytes[x];
    const bool solid = isSolidByte(v);
    const size_t limit = solid ? kSolidLimit : kPatternRepeatLimit;
    size_t taken = 0;
    if (s.run + 1 <= limit) {
        const size_t e = x + s.run;
        // The whole run (1 + cost[e]) for 00 or FF, all its copies (3 +
        // cost[e]) for another byte; or one copy fewer (3 + cost[e - 1]).
        const uint32_t whole = solid ? 1 + cost[e] : 3 + cost[e];
        const uint32_t fewer = 3 + cost[e - 1];
        const uint32_t best = std::min(whole, fewer);
        if (s.open + 1 < best) return 0;
        const uint8_t take = static_cast<uint8_t>(
            (fewer < whole ? kPattern | 1u << kShortShift : solid ? kSolid : kPattern) | kClose);
        // Down to the run's first byte, or where d passes the limit.
        const size_t lowest = x >= limit - s.run ? x - (limit - s.run) : 0;
        const size_t y = runStart(bytes, lowest, x, v);
        fillPlan(cost, choice, y, x, best, 0, take);
        s.open = best;
        s.run = e - y;
        s.periodic = s.run - 1;
        taken = x - y;
        x = y;
    }
    if (solid && s.run + 1 > kSolidLimit) taken += fillLongSolidRun(bytes, x, cost, choice, s);
    return taken;
}

template <size_t kFixed, bool kSkip, bool kVector>
void planBackwards(const uint8_t *bytes, size_t n, size_t patternLength, uint32_t *cost, uint8_t *choice) {
    const size_t p = kFixed != 0 ? kFixed : patternLength;
    cost[n] = 0;
    PlanState s;
    size_t x = n;
    while (x > 0) {
        if (kSkip && kFixed == 1 && x < n && s.run >= 2 && bytes[x - 1] == bytes[x]) {
            x -= fillRun(bytes, x, cost, choice, s);
            if (x == 0) break;
        } else if (kSkip && isPlainByte(bytes, n, p, x - 1)) {
            const size_t a = plainStretchStart<kFixed, kVector>(bytes, n, p, x - 1);
            // Literal bytes, every one: the literal that is open goes on.
            fillPlan(cost, choice, a, x, s.open + 3, 1, kLiteral);
            s.open += static_cast<uint32_t>(x - a);
            // What the steps would have counted at a: fewer than p bytes
            // match the ones a pattern on, and so the run is short.
            size_t periodic = 0;
            if (p > 0)
                while (a + periodic + p < n && bytes[a + periodic + p] == bytes[a + periodic]) ++periodic;
            s.periodic = periodic;
            size_t run = 1;
            while (a + run < n && bytes[a + run] == bytes[a]) ++run;
            s.run = run;
            x = a;
            if (x == 0) break;
        }
        --x;
        if (kSkip) planStepSelecting<kFixed>(bytes, n, p, x, cost, choice, s);
        else planStep<kFixed>(bytes, n, p, x, cost, choice, s);
    }
}

// Pattern length 1, a run of one byte at a time from the end: inside a run
// of v that ends at e, the run records that can start at a byte all end at
// e or e - 1 as long as the run is no longer than their limits (127 bytes
// of 00 or FF, 255 copies), so what they cost is the same for every byte of
// it and the step is a few comparisons; once a byte closes the literal on
// one of them, every byte below it down to the run's start or the limit
// takes the same choice at the same cost. A byte alone (a run of one) that
// is neither 00 nor FF can start no run: it goes on the literal, and so do
// the ones of a stretch of them, found sixteen or eight bytes at a time.
// Bytes of a run past the limits go through the steps of planBackwards.
template <bool kVector>
void planRunsOfOne(const uint8_t *bytes, size_t n, uint32_t *cost, uint8_t *choice) {
    cost[n] = 0;
    uint32_t open = 0; // the cost with a literal open at e
    size_t e = n;
    while (e > 0) {
        const size_t last = e - 1;
        const uint8_t v = bytes[last];
        const bool solid = isSolidByte(v);
        if (!solid && (last == 0 || bytes[last - 1] != v)) {
            // Plain bytes down to the first that is not, or that ends a run
            // below (it is planned with that run).
            size_t a = plainStretchStart<1, kVector>(bytes, n, 1, last);
            if (a > 0 && bytes[a - 1] == bytes[a]) ++a;
            fillPlan(cost, choice, a, e, open + 3, 1, kLiteral);
            open += static_cast<uint32_t>(e - a);
            e = a;
            continue;
        }
        const size_t a = runStart(bytes, 0, last, v);
        const size_t length = e - a;
        // d bytes from the run's end, up to the limits: the whole run
        // (solid 1 + cost[e]; pattern 3 + cost[e], from d = 2) and one copy
        // fewer (3 + cost[e - 1], from d = 3).
        const size_t limit = std::min(length, solid ? kSolidLimit : kPatternRepeatLimit);
        const uint32_t solidRun = 1 + cost[e];
        const uint32_t pattern = 3 + cost[e];
        for (size_t d = 1; d <= limit; ++d) {
            const size_t x = e - d;
            uint32_t best = 3 + open;
            uint8_t start = kLiteral;
            if (solid && solidRun <= best) {
                best = solidRun;
                start = kSolid;
            }
            if (d >= 2 && (pattern < best || (pattern == best && start != kSolid))) {
                best = pattern;
                start = kPattern;
            }
            if (d >= 3 && 3 + cost[e - 1] < best) {
                best = 3 + cost[e - 1];
                start = static_cast<uint8_t>(kPattern | 1u << kShortShift);
            }
            cost[x] = best;
            const bool close = best <= 1 + open;
            open = close ? best : open + 1;
            choice[x] = static_cast<uint8_t>(start | (close ? kClose : 0));
            if (close && d >= 3) {
                // The same from here to the limit.
                fillPlan(cost, choice, e - limit, x, best, 0, choice[x]);
                break;
            }
        }
        if (limit < length) {
            // Past the limits: the steps, from the byte at the limit on.
            PlanState st;
            st.open = open;
            st.run = limit;
            st.periodic = limit - 1;
            size_t x = e - limit;
            while (x > a) {
                x -= fillRun(bytes, x, cost, choice, st);
                if (x == a) break;
                --x;
                planStepSelecting<1>(bytes, n, 1, x, cost, choice, st);
            }
            open = st.open;
        }
        e = a;
    }
}

template <bool kSkip, bool kVector>
void planAnyLength(const uint8_t *bytes, size_t n, uint32_t patternLength, uint32_t *cost, uint8_t *choice) {
    switch (patternLength) {
    case 0: planBackwards<0, kSkip, kVector>(bytes, n, 0, cost, choice); break;
    case 1:
        if (kSkip) planRunsOfOne<kVector>(bytes, n, cost, choice);
        else planBackwards<1, kSkip, kVector>(bytes, n, 1, cost, choice);
        break;
    case 2: planBackwards<2, kSkip, kVector>(bytes, n, 2, cost, choice); break;
    case 3: planBackwards<3, kSkip, kVector>(bytes, n, 3, cost, choice); break;
    default: planBackwards<0, kSkip, kVector>(bytes, n, patternLength, cost, choice); break;
    }
}

} // namespace

size_t planSegment(const uint8_t *bytes, size_t n, uint32_t patternLength, uint32_t *cost, uint8_t *choice) {
    planAnyLength<true, true>(bytes, n, patternLength, cost, choice);
    return plannedSize(bytes, n, patternLength, choice);
}

size_t planSegmentWords(const uint8_t *bytes, size_t n, uint32_t patternLength, uint32_t *cost, uint8_t *choice) {
    planAnyLength<true, false>(bytes, n, patternLength, cost, choice);
    return plannedSize(bytes, n, patternLength, choice);
}

size_t planSegmentByteByByte(const uint8_t *bytes, size_t n, uint32_t patternLength, uint32_t *cost,
                             uint8_t *choice) {
    planAnyLength<false, false>(bytes, n, patternLength, cost, choice);
    return plannedSize(bytes, n, patternLength, choice);
}

namespace {

// Writes the records into the sink.
struct SinkRecords {
    ByteSink &sink;
    size_t p;
    bool stopped() const { return sink.failed; }
    void solid(uint8_t v, size_t run) {
        const uint8_t rec = solidRecord(v, run);
        putRecord(sink, &rec, 1);
    }
    void pattern(const uint8_t *at, size_t copies) {
        const uint8_t head[2] = {0x00, static_cast<uint8_t>(copies)};
        putRecord(sink, head, 2);
        if (p <= 8) putRecord(sink, at, p);
        else putBytes(sink, at, p);
    }
    void literal(const uint8_t *at, size_t length) { putLiteral(sink, at, length); }
};

// Writes the records straight into a buffer that has room for every record
// the segment may take and kPutSlack bytes more: short literals 16 bytes at
// a time (the bytes past them are written over later).
struct RoomRecords {
    uint8_t *out;
    const uint8_t *end; // of the segment
    size_t p;
    bool stopped() const { return false; }
    void solid(uint8_t v, size_t run) { *out++ = solidRecord(v, run); }
    void pattern(const uint8_t *at, size_t copies) {
        out[0] = 0x00;
        out[1] = static_cast<uint8_t>(copies);
        std::memcpy(out + 2, at, p);
        out += 2 + p;
    }
    void literal(const uint8_t *at, size_t length) {
        while (length > 0) {
            const size_t part = std::min(length, kLongLiteralLimit);
            out[0] = 0x80;
            out[1] = static_cast<uint8_t>(part);
            // Sixteen bytes where the segment has them.
            if (part <= kPutSlack && at + kPutSlack <= end) std::memcpy(out + 2, at, kPutSlack);
            else std::memcpy(out + 2, at, part);
            out += 2 + part;
            at += part;
            length -= part;
        }
    }
};

template <size_t kFixed>
void putSegmentFixed(const uint8_t *bytes, size_t n, size_t patternLength, const uint8_t *choice, ByteSink &sink) {
    const size_t p = kFixed != 0 ? kFixed : patternLength;
    const size_t room = static_cast<size_t>(sink.capacity - sink.fill);
    if (!sink.failed && room >= segmentRecordBound(n) + kPutSlack) {
        RoomRecords out{sink.data + sink.fill, bytes + n, p};
        walkRecords<kFixed>(bytes, n, p, choice, out);
        // Short of the end of the buffer by kPutSlack at least: nothing to flush.
        sink.fill = static_cast<int32_t>(out.out - sink.data);
    } else {
        SinkRecords out{sink, p};
        walkRecords<kFixed>(bytes, n, p, choice, out);
    }
}

} // namespace

size_t segmentRecordBound(size_t n) { return n + 2 + 2 * (n / kLongLiteralLimit); }

void putSegment(const uint8_t *bytes, size_t n, uint32_t patternLength, const uint8_t *choice, ByteSink &sink) {
    switch (patternLength) {
    case 1: putSegmentFixed<1>(bytes, n, 1, choice, sink); break;
    case 2: putSegmentFixed<2>(bytes, n, 2, choice, sink); break;
    case 3: putSegmentFixed<3>(bytes, n, 3, choice, sink); break;
    default: putSegmentFixed<0>(bytes, n, patternLength, choice, sink); break;
    }
}

void planLineChoices(const uint8_t *line, const LineLayout &layout, uint32_t patternLength, LinePlan &plan) {
    const size_t n = layout.bytes;
    for (uint32_t s = 0; s < layout.count; ++s) {
        const size_t at = s * n;
        // A segment equal to one before it (planes of no ink, say) has its plan.
        uint32_t same = n > 0 ? 0 : s;
        while (same < s && std::memcmp(line + same * n, line + at, n) != 0) ++same;
        if (same < s) {
            std::memcpy(plan.cost + at + s, plan.cost + same * n + same, (n + 1) * sizeof(uint32_t));
            std::memcpy(plan.choice + at, plan.choice + same * n, n);
        } else {
            planAnyLength<true, true>(line + at, n, patternLength, plan.cost + at + s, plan.choice + at);
        }
    }
}

size_t plannedLineSize(const uint8_t *line, const LineLayout &layout, uint32_t patternLength, const LinePlan &plan) {
    size_t size = 0;
    for (uint32_t s = 0; s < layout.count; ++s) {
        const size_t at = s * layout.bytes;
        size += plannedSize(line + at, layout.bytes, patternLength, plan.choice + at);
    }
    return size;
}

size_t planLine(const uint8_t *line, const LineLayout &layout, uint32_t patternLength, LinePlan &plan) {
    planLineChoices(line, layout, patternLength, plan);
    return plannedLineSize(line, layout, patternLength, plan);
}

void putLine(const uint8_t *line, const LineLayout &layout, uint32_t patternLength, const LinePlan &plan,
             ByteSink &sink) {
    for (uint32_t s = 0; s < layout.count; ++s) {
        const size_t at = s * layout.bytes;
        putSegment(line + at, layout.bytes, patternLength, plan.choice + at, sink);
    }
}

} // namespace gemimg
