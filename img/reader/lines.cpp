#include "img/reader/lines.h"

#include <algorithm>
#include <cstring>

namespace gemimg {
namespace {

// One of the two line lengths while the records decide between them.
struct Length {
    size_t bytes = 0;
    bool standing = true;
    uint32_t lines = 0; // whole lines decoded
    uint32_t rows = 0;  // rows they stand for
    uint8_t copies[kHeldLineSlots];
};

bool allRows(const Length &l, uint32_t height) { return l.rows >= height; }

// Still to be watched: standing, short of its rows and of kDecidingLines.
bool watched(const Length &l, uint32_t height) {
    return l.standing && !allRows(l, height) && l.lines < kDecidingLines;
}

// Decodes records into the held bytes until the line length is decided,
// and leaves the reader handing out the held lines of that length.
void decideLength(LineReader &r) {
    ByteSource &in = *r.in;
    const uint32_t patternLength = r.shape.patternLength;
    Length lengths[2]; // the longer first: taken where both stand
    lengths[0].bytes = r.shape.planeBytes;
    lengths[1].bytes = r.shape.narrowPlaneBytes;
    for (Length &l : lengths) std::memset(l.copies, 1, sizeof l.copies);

    size_t x = 0; // bytes decoded
    int chosen = -1;
    ReadStatus status = ReadStatus::ok;
    while (watched(lengths[0], r.height) || watched(lengths[1], r.height)) {
        uint8_t code = 0, count = 0;
        if (!takeByte(in, code) || ((code & 0x7F) == 0 && !takeByte(in, count))) {
            status = endStatus(in);
            break;
        }
        if (code == 0 && count == 0) { // line repeat, or four ignored bytes
            uint8_t marker[2];
            if (!takeBytes(in, marker, 2)) {
                status = endStatus(in);
                break;
            }
            if (marker[0] != 0xFF) continue;
            for (Length &l : lengths) {
                const size_t line = x / l.bytes;
                if (x % l.bytes == 0 && line < kHeldLineSlots) l.copies[line] = marker[1] > 1 ? marker[1] : 1;
            }
            continue;
        }
        const size_t n = recordBytes(code, count, patternLength, 1);
        for (Length &l : lengths)
            if (l.standing && !allRows(l, r.height) && x + n > (x / l.bytes + 1) * l.bytes) l.standing = false;
        if (!lengths[0].standing || !lengths[1].standing) {
            // Decided: the record goes into the line of the length taken,
            // cut at its end if it crosses that too.
            chosen = lengths[0].standing || !lengths[1].standing ? 0 : 1;
            r.pending = true;
            r.pendingCode = code;
            r.pendingCount = count;
            break;
        }
        // Both stand, so the record ends at or before the next line end of a
        // watched length: inside the held bytes.
        size_t stored = 0;
        status = takeRecordBody(in, code, count, patternLength, 1, r.heldBytes + x, n, stored);
        if (status != ReadStatus::ok) break;
        x += n;
        for (Length &l : lengths)
            for (; (l.lines + 1) * l.bytes <= x; ++l.lines)
                if (l.lines < kHeldLineSlots) l.rows += l.copies[l.lines];
    }
    if (chosen < 0) {
        // Both stand: the longer, unless the input ended where only the
        // shorter has all its rows.
        const bool onlyNarrowWhole = allRows(lengths[1], r.height) && !allRows(lengths[0], r.height);
        chosen = status != ReadStatus::ok && onlyNarrowWhole ? 1 : 0;
    }
    const Length &l = lengths[chosen];
    r.shape.planeBytes = l.bytes;
    r.shape.narrowPlaneBytes = 0;
    r.filled = x;
    r.wholeLines = static_cast<uint32_t>(x / l.bytes);
    r.nextHeld = 0;
    std::memcpy(r.copies, l.copies, sizeof r.copies);
    r.heldEnd = status;
    r.held = LineReader::Held::handing;
}

// The next held line; after the last whole one, the line the held bytes end
// in, finished from the input.
ReadStatus handHeldLine(LineReader &r) {
    const size_t lineBytes = r.shape.lineBytes();
    if (r.nextHeld < r.wholeLines) {
        std::memcpy(r.line, r.heldBytes + r.nextHeld * lineBytes, lineBytes);
        r.repeats = r.copies[r.nextHeld] - 1u;
        ++r.nextHeld;
        return ReadStatus::ok;
    }
    r.held = LineReader::Held::none;
    if (r.heldEnd != ReadStatus::ok) return r.heldEnd;
    size_t from = r.filled - size_t{r.wholeLines} * lineBytes;
    std::memcpy(r.line, r.heldBytes + size_t{r.wholeLines} * lineBytes, from);
    if (r.pending) {
        r.pending = false;
        size_t stored = 0;
        const ReadStatus status = takeRecordBody(*r.in, r.pendingCode, r.pendingCount, r.shape.patternLength, 1,
                                                 r.line + from, lineBytes - from, stored);
        if (status != ReadStatus::ok) return status;
        from += stored;
    }
    const uint32_t copies = r.wholeLines < kHeldLineSlots ? r.copies[r.wholeLines] : 1;
    const LineDecode d = decodeLineFrom(*r.in, r.shape, r.line, from, copies);
    r.repeats = d.status == ReadStatus::ok ? d.copies - 1 : 0;
    return d.status;
}

} // namespace

size_t heldBytesFor(const LineShape &shape, uint32_t height) {
    if (shape.narrowPlaneBytes == 0 || height == 0) return 0;
    return size_t{std::min(height, kDecidingLines)} * shape.lineBytes();
}

LineReader makeLineReader(ByteSource &in, const LineShape &shape, uint8_t *line, uint8_t *held, uint32_t height) {
    LineReader r;
    r.in = &in;
    r.shape = shape;
    r.line = line;
    r.height = height;
    if (heldBytesFor(shape, height) != 0) {
        r.held = LineReader::Held::deciding;
        r.heldBytes = held;
    } else {
        r.shape.narrowPlaneBytes = 0;
    }
    return r;
}

ReadStatus nextLine(LineReader &r) {
    if (r.repeats > 0) {
        --r.repeats;
        return ReadStatus::ok;
    }
    if (r.held == LineReader::Held::deciding) decideLength(r);
    if (r.held == LineReader::Held::handing) return handHeldLine(r);
    const LineDecode d =
        r.shape.runsOn ? decodeRunningLine(*r.in, r.shape, r.carry, r.line) : decodeLine(*r.in, r.shape, r.line);
    r.repeats = d.status == ReadStatus::ok ? d.copies - 1 : 0;
    return d.status;
}

} // namespace gemimg
