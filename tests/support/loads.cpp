// Whole loads through the filter module of the platform (support/filter_module.h),
// for the Linux and the Windows tests.
#include "support/files.h"
#include "support/filter_module.h"
#include "tavcore/tavcore.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Copies only the packed bytes and leaves out any row padding: 10 pixels of 4 bits take (40 + 7) /
// 8 = 5 bytes.
int32_t recordRow(FileInfoRecord *info, BitmapRecord *bitmap, uint8_t *row, int32_t flags, int32_t index,
                  int32_t, int32_t) {
    auto *out = static_cast<LoadOutcome *>(bitmap->hostData);
    const size_t bytes = (static_cast<size_t>(info->width) * info->bitsPerPixel + 7) / 8;
    out->rows.push_back(Row{index, flags, Bytes(row, row + bytes)});
    return FLT_SUCCESS;
}

struct StopAt {
    LoadOutcome *outcome;
    int32_t row;
    int32_t result;
};

// recordRow expects a LoadOutcome in hostData, so the pointer is swapped for that call and put
// back for the next row. The stopping row is recorded before its result is returned.
int32_t recordUntil(FileInfoRecord *info, BitmapRecord *bitmap, uint8_t *row, int32_t flags, int32_t index,
                    int32_t n, int32_t userData) {
    auto *stop = static_cast<StopAt *>(bitmap->hostData);
    bitmap->hostData = stop->outcome;
    recordRow(info, bitmap, row, flags, index, n, userData);
    bitmap->hostData = stop;
    return index == stop->row ? stop->result : FLT_SUCCESS;
}

} // namespace

// Probes through a handle, closes it, then loads by name with the info the probe filled in. No
// load is tried when the open or the probe fails.
LoadOutcome loadImage(const fs::path &file, const LoadOptions &options) {
    LoadOutcome out;
    const std::string name = file.string(); // narrow on Windows too
    const int32_t handle = tavOpen(name.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    if (handle < 0) {
        out.infoResult = FLT_OPEN_FAILED;
        return out;
    }
    ProbeRecord probe{0, handle, &out.info};
    out.infoResult = filter().info(&probe);
    tavClose(handle);
    if (out.infoResult != FLT_SUCCESS) {
        out.loadResult = out.infoResult;
        return out;
    }

    out.bitmap.width = out.info.width;
    out.bitmap.height = out.info.height;
    out.bitmap.bitsPerPixel = options.bitmapBits ? options.bitmapBits : out.info.bitsPerPixel;
    out.bitmap.order = options.order;
    StopAt stop{&out, options.stopAtRow, options.stopResult};
    out.bitmap.hostData = options.stopAtRow >= 0 ? static_cast<void *>(&stop) : &out;
    LoadRecord load{name.c_str(), &out.bitmap, options.stopAtRow >= 0 ? recordUntil : recordRow, 7,
                    options.readBufferSize, &out.info};
    out.loadResult = filter().load(&load);
    // The pointer leads to locals of this function and would dangle in the returned outcome.
    out.bitmap.hostData = nullptr;
    return out;
}

std::vector<Bytes> rowBytes(const LoadOutcome &outcome) {
    std::vector<Bytes> rows;
    for (const Row &r : outcome.rows) rows.push_back(r.bytes);
    return rows;
}

Bytes joinRows(const LoadOutcome &outcome) {
    Bytes all;
    for (const Row &r : outcome.rows) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    return all;
}

// Covers the rows that were recorded, so a load stopped early gives a shorter result. The depth is
// the file's, not the one set in the bitmap.
Bytes toRgb(const LoadOutcome &o) {
    Bytes rgb;
    const int bits = o.info.bitsPerPixel;
    rgb.reserve(static_cast<size_t>(o.info.width) * o.rows.size() * 3);
    for (const Row &r : o.rows) {
        if (bits == 24) { // blue, green, red
            for (int x = 0; x < o.info.width; ++x)
                rgb.insert(rgb.end(), {r.bytes[3 * x + 2], r.bytes[3 * x + 1], r.bytes[3 * x]});
            continue;
        }
        for (int x = 0; x < o.info.width; ++x) {
            const size_t bit = static_cast<size_t>(x) * bits;
            // Pixels are packed from the top bit down. With 4 bits, pixel 3 starts at bit 12: byte
            // 1, shifted by 8 - 4 - 4 = 0, masked with 15. This needs a depth of 1, 2, 4 or 8,
            // where no pixel crosses a byte.
            const unsigned v = (r.bytes[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            const PaletteEntry &e = o.bitmap.palette[v];
            rgb.push_back(e.red);
            rgb.push_back(e.green);
            rgb.push_back(e.blue);
        }
    }
    return rgb;
}

} // namespace testing_support
