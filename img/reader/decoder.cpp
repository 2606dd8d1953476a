#include "img/reader/decoder.h"

#include <cstring>

namespace gemimg {
namespace {

// Runs and literals are stored in strides of kStride bytes. The last stride
// may run past the end of the record, but never past the end of the line or
// of the bytes in the block: the records after it overwrite the excess. Near
// either end, exact stores take over.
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

enum class Stop { lineDone, overrun, blockEdge };

// Decodes the records that lie whole inside the block from in.position on,
// until the line is complete, a record overruns it, or the next record may
// reach past the bytes the block holds.
Stop decodeInBlock(ByteSource &in, uint32_t patternLength, uint8_t *line, size_t lineBytes, size_t &x,
                   LineDecode &result) {
    const uint8_t *p = in.block + in.position;
    const uint8_t *const end = in.block + in.filled;
    Stop stop = Stop::lineDone;
    while (x < lineBytes) {
        const size_t avail = static_cast<size_t>(end - p);
        if (avail < 4) {
            stop = Stop::blockEdge;
            break;
        }
        const uint8_t c = p[0];
        const size_t room = lineBytes - x;
        if ((c & 0x7F) != 0) { // solid run
            const size_t n = c & 0x7F;
            if (n > room) {
                stop = Stop::overrun;
                break;
            }
            fill(line + x, static_cast<uint8_t>(c & 0x80 ? 0xFF : 0x00), n, room);
            x += n;
            p += 1;
            continue;
        }
        const uint8_t k = p[1];
        if (c == 0x80) { // literal run
            if (k > room) {
                stop = Stop::overrun;
                break;
            }
            if (avail - 2 < k) {
                stop = Stop::blockEdge;
                break;
            }
            copy(line + x, p + 2, k, room, avail - 2);
            x += k;
            p += 2 + size_t{k};
        } else if (k == 0) { // line repeat, or four ignored bytes
            if (x == 0 && p[2] == 0xFF) result.copies = p[3] > 1 ? p[3] : 1;
            p += 4;
        } else { // pattern run
            const size_t total = size_t{k} * patternLength;
            if (total > room) {
                stop = Stop::overrun;
                break;
            }
            if (avail - 2 < patternLength) {
                stop = Stop::blockEdge;
                break;
            }
            if (patternLength == 1) {
                fill(line + x, p[2], total, room);
            } else {
                std::memcpy(line + x, p + 2, patternLength);
                replicate(line + x, patternLength, total);
            }
            x += total;
            p += 2 + size_t{patternLength};
        }
    }
    in.position = static_cast<size_t>(p - in.block);
    return stop;
}

// Decodes one record byte by byte, refilling the block as it goes: the way
// across the end of a block. ok when the record fit the line.
ReadStatus decodeAcrossRefill(ByteSource &in, uint32_t patternLength, uint8_t *line, size_t lineBytes, size_t &x,
                           LineDecode &result) {
    if (in.position == in.filled && !refillSource(in)) return endStatus(in);
    const uint8_t c = in.block[in.position];
    const size_t room = lineBytes - x;

    if ((c & 0x7F) != 0) { // solid run
        const size_t n = c & 0x7F;
        if (n > room) return ReadStatus::overrun;
        std::memset(line + x, (c & 0x80) ? 0xFF : 0x00, n);
        x += n;
        ++in.position;
        return ReadStatus::ok;
    }

    uint8_t k;
    if (available(in) >= 2) {
        k = in.block[in.position + 1];
        in.position += 2;
    } else {
        ++in.position;
        if (!takeByte(in, k)) return endStatus(in);
    }

    if (c == 0x80) { // literal run
        if (k > room) return ReadStatus::overrun;
        if (!takeBytes(in, line + x, k)) return endStatus(in);
        x += k;
    } else if (k == 0) { // line repeat, or four ignored bytes
        uint8_t marker[2];
        if (!takeBytes(in, marker, 2)) return endStatus(in);
        if (x == 0 && marker[0] == 0xFF) result.copies = marker[1] > 1 ? marker[1] : 1;
    } else { // pattern run
        const size_t total = static_cast<size_t>(k) * patternLength;
        if (total > room) return ReadStatus::overrun;
        if (!takeBytes(in, line + x, patternLength)) return endStatus(in);
        replicate(line + x, patternLength, total);
        x += total;
    }
    return ReadStatus::ok;
}

} // namespace

LineDecode decodeLine(ByteSource &in, uint32_t patternLength, uint8_t *line, size_t lineBytes) {
    LineDecode result{ReadStatus::ok, 1};
    size_t x = 0;
    while (x < lineBytes) {
        switch (decodeInBlock(in, patternLength, line, lineBytes, x, result)) {
        case Stop::lineDone: return result;
        case Stop::overrun: return {ReadStatus::overrun, 1};
        case Stop::blockEdge: break;
        }
        const ReadStatus status = decodeAcrossRefill(in, patternLength, line, lineBytes, x, result);
        if (status != ReadStatus::ok) return {status, 1};
    }
    return result;
}

} // namespace gemimg
