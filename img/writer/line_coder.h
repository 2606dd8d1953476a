// The shortest records for a scan line: each segment of the line (a plane of
// a planar image, the whole line of a true-colour one) is coded on its own,
// with every record kind the format has:
//
//   solid run    1..127 bytes of 00 (one byte n) or FF (one byte 80 + n)
//   pattern run  00 k p...: the pattern-length bytes p..., k times (k 2..255)
//   literal run  80 n and the n bytes (n 1..255)
//
// A segment is planned first, which gives the size of its records; the plan
// is then written. Planning finds the shortest sequence of records for the
// segment, looking back from its end at every byte. Runs are taken as long
// as they go, or a little shorter where a pattern run can start in their
// last bytes. Literals are planned as if they had no limit: one longer than
// 255 bytes is split when written, which may cost a byte or two per 255 over
// the best cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/writer/byte_sink.h"

namespace gemimg {

inline constexpr size_t kSolidLimit = 127;
inline constexpr size_t kPatternRepeatLimit = 255;
inline constexpr size_t kLongLiteralLimit = 255;

// How a line is cut into segments: `count` segments of `bytes` bytes each,
// one after another.
struct LineLayout {
    uint32_t count = 0;
    size_t bytes = 0;

    size_t lineBytes() const { return count * bytes; }
};

// The plan of one line: per byte of the line, the choices the planner made,
// and per segment its cost table. Caller-owned storage; see planWorkBytes.
struct LinePlan {
    uint32_t *cost = nullptr; // lineBytes + count entries
    uint8_t *choice = nullptr; // lineBytes entries
    size_t lineBytes = 0;
    uint32_t segments = 0;
};

// Bytes of storage a LinePlan for this layout needs (cost table first, so
// that storage aligned for uint32_t serves).
inline size_t planWorkBytes(const LineLayout &layout) {
    return (layout.lineBytes() + layout.count) * sizeof(uint32_t) + layout.lineBytes();
}

// A plan over `storage` (planWorkBytes(layout) bytes, aligned for uint32_t).
LinePlan makeLinePlan(const LineLayout &layout, void *storage);

// Plans the records for the bytes of one segment; returns their size.
// cost holds n + 1 entries, choice n.
size_t planSegment(const uint8_t *bytes, size_t n, uint32_t patternLength, uint32_t *cost, uint8_t *choice);

// The same plan, every choice and cost, made one byte at a time: the plain
// form planSegment's shortcuts are checked against. planSegmentWords is
// planSegment without its vector path (SSE2, where the compiler targets it):
// what other machines run, checked on this one too.
size_t planSegmentByteByByte(const uint8_t *bytes, size_t n, uint32_t patternLength, uint32_t *cost,
                             uint8_t *choice);
size_t planSegmentWords(const uint8_t *bytes, size_t n, uint32_t patternLength, uint32_t *cost, uint8_t *choice);

// The most bytes the records of a segment of n bytes take: the plan costs
// no more than one literal, n + 2 bytes, and cutting its literals at 255
// adds 2 bytes for every 255 of them.
size_t segmentRecordBound(size_t n);

// Bytes past the records putSegment may write over where the sink's buffer
// has room for segmentRecordBound and these: it then writes straight into
// the buffer, and leaves those bytes for what comes after.
inline constexpr size_t kPutSlack = 16;

// Writes the records that planSegment chose for the same bytes.
void putSegment(const uint8_t *bytes, size_t n, uint32_t patternLength, const uint8_t *choice, ByteSink &sink);

// Both for every segment of a line; planLine returns the size of the line's
// records. planLineChoices plans alone, plannedLineSize then gives the size.
size_t planLine(const uint8_t *line, const LineLayout &layout, uint32_t patternLength, LinePlan &plan);
void planLineChoices(const uint8_t *line, const LineLayout &layout, uint32_t patternLength, LinePlan &plan);
size_t plannedLineSize(const uint8_t *line, const LineLayout &layout, uint32_t patternLength, const LinePlan &plan);
void putLine(const uint8_t *line, const LineLayout &layout, uint32_t patternLength, const LinePlan &plan,
             ByteSink &sink);

} // namespace gemimg
