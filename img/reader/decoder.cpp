#include "img/reader/decoder.h"

#include <cstring>

#include "gemimg/gemimg.h"

namespace gemimg {
namespace {

// Fills count × patternLength bytes at out with the pattern already stored at
// its start, doubling the copied stretch each time.
void replicate(uint8_t *out, size_t patternLength, size_t total) {
    size_t done = patternLength;
    while (done < total) {
        const size_t part = done < total - done ? done : total - done;
        std::memcpy(out + done, out, part);
        done += part;
    }
}

} // namespace

LineDecode decodeLine(ByteSource &in, uint32_t patternLength, uint8_t *line, size_t lineBytes) {
    LineDecode result{FLT_SUCCESS, 1};
    size_t x = 0;
    while (x < lineBytes) {
        if (in.position == in.filled && !refillSource(in)) return {FLT_FILE_TRUNCATED, 1};
        const uint8_t c = in.block[in.position];
        const size_t room = lineBytes - x;

        if ((c & 0x7F) != 0) { // solid run
            const size_t n = c & 0x7F;
            if (n > room) return {FLT_ROW_OVERRUN, 1};
            std::memset(line + x, (c & 0x80) ? 0xFF : 0x00, n);
            x += n;
            ++in.position;
            continue;
        }

        uint8_t k;
        if (available(in) >= 2) {
            k = in.block[in.position + 1];
            in.position += 2;
        } else {
            ++in.position;
            if (!takeByte(in, k)) return {FLT_FILE_TRUNCATED, 1};
        }

        if (c == 0x80) { // literal run
            if (k > room) return {FLT_ROW_OVERRUN, 1};
            if (!takeBytes(in, line + x, k)) return {FLT_FILE_TRUNCATED, 1};
            x += k;
        } else if (k == 0) { // line repeat, or four ignored bytes
            uint8_t marker[2];
            if (!takeBytes(in, marker, 2)) return {FLT_FILE_TRUNCATED, 1};
            if (x == 0 && marker[0] == 0xFF) result.copies = marker[1] > 1 ? marker[1] : 1;
        } else { // pattern run
            const size_t total = static_cast<size_t>(k) * patternLength;
            if (total > room) return {FLT_ROW_OVERRUN, 1};
            if (!takeBytes(in, line + x, patternLength)) return {FLT_FILE_TRUNCATED, 1};
            replicate(line + x, patternLength, total);
            x += total;
        }
    }
    return result;
}

} // namespace gemimg
