/*
 * Converts fuzz bytes to settings and back. A load input carries its settings in the last four
 * bytes, leaving the file at offset 0, while a save input begins with a five-byte head followed by
 * row material. The parsers fold values into range with masks and remainders, so arbitrary bytes
 * give usable settings. The writers invert them for values the format can express and clamp or
 * replace several of the others.
 */
#include "checks/inputs.h"

#include <algorithm>
#include <cstring>

namespace gemimg_checks {
namespace {

// A setting is stored as its position in these tables, so reordering them changes what existing
// inputs mean.
constexpr int32_t kDepths[8] = {1, 4, 8, 16, 24, 32, 2, 0};
constexpr int32_t kOrders[4] = {0, 1, 5, -1};
constexpr int32_t kMaxWidth = 4096;
constexpr int32_t kMaxHeight = 64;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

size_t rowBytesOf(int32_t width) { return (static_cast<size_t>(width) + 7) / 8; }

} // namespace

// The result points into data without copying, so data must outlive it.
LoadInput splitLoadInput(const uint8_t *data, size_t size) {
    if (size < kLoadSettingsBytes) return {data, size, LoadSettings{}};
    const uint8_t *t = data + size - kLoadSettingsBytes;
    LoadSettings s;
    s.readBufferSize = be16(t) + 1;
    // The third byte packs depth, order and width rule from the low bits up: 0x4A gives depth 8,
    // order 1 and rule 2.
    s.bitmapBits = kDepths[t[2] & 7];
    s.order = kOrders[(t[2] >> 3) & 3];
    s.widthRule = static_cast<uint8_t>(t[2] >> 5);
    s.info = static_cast<InfoSource>(t[3] & 3);
    // Six bits less one: 0 means no stop, and the highest row is 62.
    s.stopRow = (t[3] >> 2) - 1;
    return {data, size - kLoadSettingsBytes, s};
}

Bytes joinLoadInput(const Bytes &file, const LoadSettings &s) {
    auto indexOf = [](const int32_t *table, int n, int32_t v) {
        for (int i = 0; i < n; ++i)
            if (table[i] == v) return i;
        // A value missing from the table falls back to its first entry, depth 1 or order 0.
        return 0;
    };
    Bytes out = file;
    // Stored less one so that 65536 fits in two bytes: 4096 is written as 0F FF.
    const int32_t size = std::clamp(s.readBufferSize, 1, 65536) - 1;
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(static_cast<uint8_t>(indexOf(kDepths, 8, s.bitmapBits) | indexOf(kOrders, 4, s.order) << 3 |
                                       (s.widthRule & 7) << 5));
    const int32_t stop = std::clamp(s.stopRow + 1, 0, 63);
    out.push_back(static_cast<uint8_t>(static_cast<int>(s.info) | stop << 2));
    return out;
}

SaveImage parseSaveInput(const uint8_t *data, size_t size) {
    // Starts as zeros, so an input shorter than the head still has a defined meaning.
    uint8_t head[5] = {};
    std::memcpy(head, data, std::min(size, sizeof head));
    SaveImage image;
    image.invert = head[0] & 1;
    image.bottomFirst = head[0] & 2;
    const int kind = head[0] >> 2 & 7;
    // Kinds 0 to 3 mean no fault, 4 to 7 the four faults in enum order.
    image.fault = kind < 4 ? SaveFault::none : static_cast<SaveFault>(kind - 3);
    image.width = (head[1] << 8 | head[2]) % (kMaxWidth + 1);
    image.height = head[3] % (kMaxHeight + 1);
    // One byte feeds both the fault position and the buffer size: 10 with failing writes gives the
    // third write and a buffer of 610.
    image.faultAt = image.fault == SaveFault::writeFails ? 1 + head[4] % 8 : head[4] % (kMaxHeight + 1);
    image.readBufferSize = head[4] == 0 ? 4096 : head[4] * 61;

    const uint8_t *bytes = size > sizeof head ? data + sizeof head : nullptr;
    const size_t count = size > sizeof head ? size - sizeof head : 0;
    size_t at = 0;
    image.rows.assign(static_cast<size_t>(image.height), Bytes(rowBytesOf(image.width)));
    for (Bytes &row : image.rows)
        for (uint8_t &b : row) {
            b = count ? bytes[at] : 0;
            // The position carries on from row to row: with 3 bytes and two-byte rows, row 1 gets
            // bytes 2 and 0.
            if (count && ++at == count) at = 0;
        }
    return image;
}

// Uses rowBytes and ignores image.rows. Width and height must lie within the limits above to come
// back unchanged.
Bytes saveInputFor(const SaveImage &image, const Bytes &rowBytes) {
    const int kind = image.fault == SaveFault::none ? 0 : static_cast<int>(image.fault) + 3;
    uint8_t param = 0;
    // The parameter byte has room for one meaning, so an image with failing writes or getRow loses
    // its buffer size. Sizes other than 4096 round down to a multiple of 61: 1000 is stored as 16
    // and returns as 976. The lower clamp is 1 because 0 stands for 4096.
    if (image.fault == SaveFault::writeFails) param = static_cast<uint8_t>(image.faultAt - 1);
    else if (image.fault == SaveFault::getRowFails) param = static_cast<uint8_t>(image.faultAt);
    else if (image.readBufferSize != 4096) param = static_cast<uint8_t>(std::clamp(image.readBufferSize / 61, 1, 255));
    Bytes out(5 + rowBytes.size());
    out[0] = static_cast<uint8_t>((image.invert ? 1 : 0) | (image.bottomFirst ? 2 : 0) | kind << 2);
    out[1] = static_cast<uint8_t>(image.width >> 8);
    out[2] = static_cast<uint8_t>(image.width);
    out[3] = static_cast<uint8_t>(image.height);
    out[4] = param;
    std::copy(rowBytes.begin(), rowBytes.end(), out.begin() + 5);
    return out;
}

} // namespace gemimg_checks
