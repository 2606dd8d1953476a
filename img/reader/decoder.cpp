#include "img/reader/decoder.h"

#include <algorithm>
#include <cstring>

namespace gemimg {
namespace {

// Runs and literals are stored in strides of kStride bytes. The last stride
// may run past the end of the record, but never past the end of the line or
// of the bytes in the block: the records after it overwrite the excess (in
// this plane or the next). Near either end, exact stores take over.
constexpr size_t kStride = 32;

inline size_t strideSpan(size_t n) { return (n + kStride - 1) & ~(kStride - 1); }

// n bytes from in to out (kMove <= n <= 2 * kMove) with no load or store
// outside them: two moves, overlapping in the middle.
template <size_t kMove>
inline void moveOverlapping(uint8_t *out, const uint8_t *in, size_t n) {
    uint8_t head[kMove], tail[kMove];
    std::memcpy(head, in, kMove);
    std::memcpy(tail, in + n - kMove, kMove);
    std::memcpy(out, head, kMove);
    std::memcpy(out + n - kMove, tail, kMove);
}

inline void copyExact(uint8_t *out, const uint8_t *in, size_t n) {
    if (n >= 16) {
        // 16-byte moves, the last one ending at n.
        for (size_t i = 0; n - i > 16; i += 16) std::memcpy(out + i, in + i, 16);
        std::memcpy(out + n - 16, in + n - 16, 16);
    } else if (n >= 8) {
        moveOverlapping<8>(out, in, n);
    } else if (n >= 4) {
        moveOverlapping<4>(out, in, n);
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = in[i];
    }
}

// n bytes from in to out; room bytes of line from out on (n <= room), and
// inputLeft bytes of the block from in on (n <= inputLeft).
inline void copy(uint8_t *out, const uint8_t *in, size_t n, size_t room, size_t inputLeft) {
    const size_t span = strideSpan(n);
    if (span <= room && span <= inputLeft) {
        for (size_t i = 0; i < span; i += kStride) std::memcpy(out + i, in + i, kStride);
    } else {
        copyExact(out, in, n);
    }
}

// n bytes of v at out, with room bytes of line from out on (n <= room).
inline void fill(uint8_t *out, uint8_t v, size_t n, size_t room) {
    uint8_t stride[kStride];
    std::memset(stride, v, kStride);
    if (strideSpan(n) <= room) {
        for (size_t i = 0; i < n; i += kStride) std::memcpy(out + i, stride, kStride);
    } else if (n >= kStride) {
        size_t i = 0;
        for (; i + kStride < n; i += kStride) std::memcpy(out + i, stride, kStride);
        std::memcpy(out + n - kStride, stride, kStride);
    } else {
        copyExact(out, stride, n);
    }
}

// Fills total bytes at out with the patternLength bytes already stored at its
// start, doubling the copied stretch each time.
void replicate(uint8_t *out, size_t patternLength, size_t total) {
    size_t done = patternLength;
    while (done < total) {
        const size_t part = done < total - done ? done : total - done;
        std::memcpy(out + done, out, part);
        done += part;
    }
}

enum class Stop { lineDone, blockEdge, cut };

// Where decoding stands in a line: the next byte of it, and the end of the
// plane that byte belongs to.
struct Cursor {
    size_t x = 0;
    size_t planeEnd = 0;
};

// Decodes the records that lie whole inside the block from p on (to end)
// into the line at o, plane after plane, until o reaches lineStop (lineDone),
// the next record may reach past the bytes the block holds (blockEdge), or
// would run past the end of its plane (cut, left to the byte-wise path).
// left counts the bytes still to come in the plane o is in; when it reaches
// 0 the next plane, planeBytes long, begins. That takes no jump, as the
// number of records in a plane varies. Stores may run on up to lineStop,
// where the records of the next planes overwrite them.
inline Stop decodeRecords(const uint8_t *&p, const uint8_t *end, uint32_t patternLength, uint8_t *&o, size_t &left,
                          size_t planeBytes, const uint8_t *lineStop, const uint8_t *lineStart, LineDecode &result) {
    const auto advance = [&](size_t n) {
        o += n;
        left -= n;
        left = left == 0 ? planeBytes : left;
    };
    while (o < lineStop) {
        const size_t avail = static_cast<size_t>(end - p);
        if (avail < 4) return Stop::blockEdge;
        const uint8_t c = p[0];
        if ((c & 0x7F) != 0) { // solid run
            const size_t n = c & 0x7F;
            if (n > left) return Stop::cut;
            fill(o, static_cast<uint8_t>(c & 0x80 ? 0xFF : 0x00), n, static_cast<size_t>(lineStop - o));
            advance(n);
            p += 1;
            continue;
        }
        const uint8_t k = p[1];
        if (c == 0x80) { // literal run
            if (k > left) return Stop::cut;
            if (avail - 2 < k) return Stop::blockEdge;
            copy(o, p + 2, k, static_cast<size_t>(lineStop - o), avail - 2);
            advance(k);
            p += 2 + size_t{k};
        } else if (k == 0) { // line repeat, or four ignored bytes
            if (o == lineStart && p[2] == 0xFF) result.copies = p[3] > 1 ? p[3] : 1;
            p += 4;
        } else { // pattern run
            const size_t total = size_t{k} * patternLength;
            if (total > left) return Stop::cut;
            if (avail - 2 < patternLength) return Stop::blockEdge;
            if (patternLength == 1) {
                fill(o, p[2], total, static_cast<size_t>(lineStop - o));
            } else {
                std::memcpy(o, p + 2, patternLength);
                replicate(o, patternLength, total);
            }
            advance(total);
            p += 2 + size_t{patternLength};
        }
    }
    return Stop::lineDone;
}

// The line from at on, as far as decodeRecords takes it. The cursor lives
// in locals of its own while records are decoded, which the stores into the
// line cannot be taken to change.
Stop decodeInBlock(ByteSource &in, uint32_t patternLength, uint8_t *line, size_t planeBytes, size_t lineEnd,
                   Cursor &at, LineDecode &result) {
    const uint8_t *p = in.block + in.position;
    uint8_t *o = line + at.x;
    size_t left = at.x == at.planeEnd ? planeBytes : at.planeEnd - at.x;
    const Stop stop =
        decodeRecords(p, in.block + in.filled, patternLength, o, left, planeBytes, line + lineEnd, line, result);
    in.position = static_cast<size_t>(p - in.block);
    at.x = static_cast<size_t>(o - line);
    at.planeEnd = at.x + left;
    return stop;
}

// Takes n bytes from in, the first `keep` of them (keep <= n) into out.
bool takeKeeping(ByteSource &in, uint8_t *out, size_t keep, size_t n) {
    return takeBytes(in, out, keep) && skipBytes(in, n - keep);
}

// Decodes one record byte by byte, refilling the block as it goes: the way
// across the end of a block, for records cut at the end of their plane, and
// for counts in units of more than a byte.
ReadStatus decodeAcrossRefill(ByteSource &in, const LineShape &shape, uint8_t *line, Cursor &at,
                              LineDecode &result) {
    if (at.x == at.planeEnd) at.planeEnd += shape.planeBytes;
    uint8_t c;
    if (!takeByte(in, c)) return endStatus(in);
    uint8_t k = 0;
    if ((c & 0x7F) == 0) {
        if (available(in) >= 1) k = in.block[in.position++];
        else if (!takeByte(in, k)) return endStatus(in);
    }
    if (c == 0 && k == 0) { // line repeat, or four ignored bytes
        uint8_t marker[2];
        if (!takeBytes(in, marker, 2)) return endStatus(in);
        if (at.x == 0 && marker[0] == 0xFF) result.copies = marker[1] > 1 ? marker[1] : 1;
        return ReadStatus::ok;
    }
    size_t stored = 0;
    const ReadStatus status =
        takeRecordBody(in, c, k, shape.patternLength, shape.unit, line + at.x, at.planeEnd - at.x, stored);
    at.x += stored;
    return status;
}

// Gives up to `room` bytes of the carried run at out and sets `given` to
// their number; false when a literal's bytes are not there.
bool giveCarried(ByteSource &in, Carry &carry, uint32_t patternLength, uint8_t *out, size_t room, size_t &given) {
    const size_t n = std::min(carry.left, room);
    switch (carry.run) {
    case Carry::Run::solid: std::memset(out, carry.value, n); break;
    case Carry::Run::literal:
        if (!takeBytes(in, out, n)) return false;
        break;
    case Carry::Run::pattern:
        for (size_t i = 0; i < n; ++i) {
            out[i] = carry.pattern[carry.phase];
            if (++carry.phase == patternLength) carry.phase = 0;
        }
        break;
    case Carry::Run::keep:
    case Carry::Run::none: break;
    }
    carry.left -= n;
    if (carry.left == 0) carry.run = Carry::Run::none;
    given = n;
    return true;
}

} // namespace

LineDecode decodeRunningLine(ByteSource &in, const LineShape &shape, Carry &carry, uint8_t *line) {
    LineDecode result{ReadStatus::ok, 1};
    const size_t lineEnd = shape.lineBytes();
    const uint32_t patternLength = shape.patternLength;
    // A line repeat counts before anything of the line is given.
    bool atStart = true;
    size_t x = 0;
    while (x < lineEnd) {
        if (carry.run != Carry::Run::none) {
            size_t given = 0;
            if (!giveCarried(in, carry, patternLength, line + x, lineEnd - x, given)) return {endStatus(in), 1};
            x += given;
            atStart = false;
            continue;
        }
        uint8_t c, k;
        if (!takeByte(in, c)) return {endStatus(in), 1};
        if ((c & 0x7F) != 0) { // solid run
            carry.run = Carry::Run::solid;
            carry.left = size_t{c & 0x7Fu};
            carry.value = (c & 0x80) ? 0xFF : 0x00;
            continue;
        }
        if (!takeByte(in, k)) return {endStatus(in), 1};
        if (c == 0x80) { // literal run, 0 standing for 256
            carry.run = Carry::Run::literal;
            carry.left = k == 0 ? 256 : size_t{k};
        } else if (k == 0) { // line repeat, or bytes kept from the line above
            uint8_t n;
            if (!takeByte(in, n)) return {endStatus(in), 1};
            if (n == 0xFF) {
                uint8_t count;
                if (!takeByte(in, count)) return {endStatus(in), 1};
                if (atStart) result.copies = count > 1 ? count : 1;
            } else {
                carry.run = Carry::Run::keep;
                carry.left = size_t{n} + 1;
            }
        } else if (patternLength <= Carry::kPatternBytes) { // pattern run
            if (!takeBytes(in, carry.pattern, patternLength)) return {endStatus(in), 1};
            carry.run = patternLength == 0 ? Carry::Run::none : Carry::Run::pattern;
            carry.left = size_t{k} * patternLength;
            carry.phase = 0;
        } else { // a pattern too long to run on: cut at the end of the line
            const size_t total = std::min(size_t{k} * patternLength, lineEnd - x);
            const size_t first = std::min<size_t>(patternLength, total);
            if (!takeKeeping(in, line + x, first, patternLength)) return {endStatus(in), 1};
            replicate(line + x, first, total);
            x += total;
            atStart = false;
        }
    }
    return result;
}

size_t recordBytes(uint8_t code, uint8_t count, uint32_t patternLength, uint32_t unit) {
    if ((code & 0x7F) != 0) return size_t{code & 0x7Fu} * unit;
    if (code == 0x80) return size_t{count} * unit;
    return size_t{count} * patternLength;
}

ReadStatus takeRecordBody(ByteSource &in, uint8_t code, uint8_t count, uint32_t patternLength, uint32_t unit,
                          uint8_t *out, size_t room, size_t &stored) {
    const size_t n = recordBytes(code, count, patternLength, unit);
    stored = std::min(n, room);
    if ((code & 0x7F) != 0) { // solid run
        std::memset(out, (code & 0x80) ? 0xFF : 0x00, stored);
    } else if (code == 0x80) { // literal run
        if (!takeKeeping(in, out, stored, n)) return endStatus(in);
    } else { // pattern run
        const size_t first = std::min<size_t>(patternLength, stored);
        if (!takeKeeping(in, out, first, patternLength)) return endStatus(in);
        replicate(out, first, stored);
    }
    return ReadStatus::ok;
}

LineDecode decodeLine(ByteSource &in, const LineShape &shape, uint8_t *line) {
    return decodeLineFrom(in, shape, line, 0, 1);
}

LineDecode decodeLineFrom(ByteSource &in, const LineShape &shape, uint8_t *line, size_t from, uint32_t copies) {
    LineDecode result{ReadStatus::ok, copies};
    const size_t lineEnd = shape.lineBytes();
    Cursor at;
    at.x = from;
    if (shape.planeBytes != 0) at.planeEnd = from % shape.planeBytes == 0 ? from : (from / shape.planeBytes + 1) * shape.planeBytes;
    if (shape.unit != 1) {
        // Counts of several bytes: record by record.
        while (at.x < lineEnd) {
            const ReadStatus status = decodeAcrossRefill(in, shape, line, at, result);
            if (status != ReadStatus::ok) return {status, 1};
        }
    } else {
        while (at.x < lineEnd) {
            if (decodeInBlock(in, shape.patternLength, line, shape.planeBytes, lineEnd, at, result) == Stop::lineDone)
                break;
            const ReadStatus status = decodeAcrossRefill(in, shape, line, at, result);
            if (status != ReadStatus::ok) return {status, 1};
        }
    }
    return result;
}

} // namespace gemimg
