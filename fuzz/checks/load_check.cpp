/*
 * Runs the filter's probe and load on a file of arbitrary bytes and compares what they do with a
 * plain model of the format. checkLoad writes the scratch file, runs the probe against
 * modelHeader, builds the fileInfo the settings ask for and loads with checkRow as the callback.
 * checkRow finds its RowLog through bitmap.hostData and hashes the rows it gets, so two loads are
 * compared by result, row count and hash without keeping pixels. The other side of that comparison
 * is modelLoad, or for large images a second real load with another buffer size. The allocation
 * and handle counters are shared by all calls, so they are reset just before the filter is
 * entered. A fault is returned as text, and an empty string means none was found.
 */
#include "checks/load_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "checks/mem_file.h"
#include "fixtures/reference_decoder.h"
#include "img/format.h"
#include "tavcore/tavcore.h"

namespace gemimg_checks {
namespace {

constexpr int32_t kMaxDimension = int32_t{gemimg::kMaxDimension};
constexpr int32_t kHeaderBytes = 16;       // fewer is a short header
// Put into the bitmap before the load and compared afterwards, to show that the load leaves this
// field alone.
constexpr int32_t kHostField = 0x5EED;     // bitmap.yResolution, the host's own
constexpr int32_t kUserData = 0x1234567;
constexpr int32_t kFaultSeen = -4343;      // the callback saw a fault and ends the load

// This is the depth of the host's bitmap, not of the file: 16 and 32 are accepted here though
// isRowDepth refuses them for the rows.
bool isLoadableDepth(int32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Depths of the rows a load delivers.
bool isRowDepth(int32_t bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 24; }

// A fileInfo the load can work from.
bool isUsable(const FileInfoRecord &info) {
    // A negative height passes on purpose: the rest of the check counts it as an image without
    // rows. A negative width does not, because it is later converted to an unsigned size.
    return isRowDepth(info.bitsPerPixel) && info.width >= 0 && info.width <= kMaxDimension &&
           info.height <= kMaxDimension;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// ---- The kinds of header, read plainly from their rules ----------------------------

enum class Layout { planar, rgb565, rgb24, xrgb32, bgr24, timg };

struct ModelHeader {
    // False means the header is refused; bits and colours then stay 0, while planes may already be
    // filled in.
    bool image = false;
    uint32_t planes = 0;
    int32_t bits = 0;        // of the delivered rows
    int32_t colours = 0;     // palette entries the load sets
    Layout layout = Layout::planar;
    size_t paletteAt = 0;    // ST palette words, 0 for none
    bool ximgPalette = false;
    bool grey = false;
};

bool tagAt(const uint8_t *h, size_t size, size_t at, const char *tag) {
    // The size is tested first, so a file that ends inside the tag is no match and nothing past
    // its end is read.
    return size >= at + 4 && std::memcmp(h + at, tag, 4) == 0;
}

bool stWordsAt(const uint8_t *h, size_t size, size_t at) {
    if (size < at + 32) return false;
    // One word above 0x0FFF, such as 0x1000, is enough to say that these 32 bytes are not such a
    // palette.
    for (size_t i = 0; i < 16; ++i)
        if (be16(h + at + 2 * i) > 0x0FFF) return false;
    return true;
}

// What the first `size` bytes of a file are, by the rules of the kinds.
ModelHeader modelHeader(const uint8_t *h, size_t size) {
    ModelHeader m;
    if (size < 16 || h[0] != 0 || h[4] != 0) return m;
    const uint32_t version = be16(h), words = be16(h + 2), planes = be16(h + 4), pattern = be16(h + 6);
    const bool v12 = version == 1 || version == 2;
    const bool palettePlanes = planes == 1 || planes == 2 || planes == 4 || planes == 8;
    m.planes = planes;
    if (v12 && (words == 8 || words == 9) && palettePlanes) {
        // When the prefix ends before the ninth word it counts as 0, and the header is still
        // accepted, as plain planes.
        const uint32_t ninth = words == 9 && size >= 18 ? be16(h + 16) : 0;
        m.image = true;
        if (words == 9 && ninth == 3 && planes == 1 && pattern == 3) m.layout = Layout::bgr24;
        m.grey = words == 9 && ninth == 1 && planes == 4;
    } else if (v12 && tagAt(h, size, 16, "XIMG") && size >= 22 && be16(h + 20) == 0) {
        // Eight planes are accepted with either length: 11 + 3 * 256 = 779 words with a palette in
        // the header, or 11 words without one in the branch below.
        if (palettePlanes && words == 11 + 3 * (1u << planes)) {
            m.image = true;
            m.ximgPalette = true;
        } else if (words == 11 && (planes == 8 || planes == 16 || planes == 24 || planes == 32)) {
            m.image = true;
            m.layout = planes == 16 ? Layout::rgb565 : planes == 24 ? Layout::rgb24 : planes == 32 ? Layout::xrgb32
                                                                                               : Layout::planar;
        }
    } else if (v12 && words == 25 && (planes == 1 || planes == 2 || planes == 4) && size >= 18 &&
               be16(h + 16) == 0x0080 && stWordsAt(h, size, 18)) {
        // The palette begins at byte 18 and takes 32 bytes, which ends exactly at the 25 words of
        // the header.
        m.image = true;
        m.paletteAt = 18;
    } else if (v12 && words == 27 && planes == 4 && tagAt(h, size, 16, "STTT") && size >= 22 && be16(h + 20) == 16 &&
               stWordsAt(h, size, 22)) {
        m.image = true;
        m.paletteAt = 22;
    } else if (version == 3 && words == 14 && planes == 15 && tagAt(h, size, 16, "TIMG") && size >= 28 &&
               be16(h + 20) == 3 && be16(h + 22) == 5 && be16(h + 24) == 5 && be16(h + 26) == 5) {
        m.image = true;
        m.layout = Layout::timg;
    }
    if (!m.image) return m;
    if (m.layout != Layout::planar) {
        m.bits = 24;
        m.colours = 0;
    } else {
        // Two planes are delivered as 4-bit rows since there is no 2-bit row depth, yet the
        // palette still has 4 entries, so bits and colours must be set separately.
        m.bits = planes == 2 ? 4 : static_cast<int32_t>(planes);
        m.colours = 1 << planes;
    }
    return m;
}

std::string str(int64_t v) { return std::to_string(v); }

// Mixes every byte of a row into h, eight at a time.
uint64_t mix(uint64_t h, const uint8_t *p, size_t n) {
    constexpr uint64_t kPrime = 0x100000001B3ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // Copied into a word because a row pointer need not be aligned for 64-bit reads.
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * kPrime;
        // Multiplication carries changes only towards the high bits; the shift brings them down
        // again so that later words mix with them.
        h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * kPrime;
    return h;
}

// What the row callback expects and what it saw.
struct RowLog {
    // runLoad sets the fields down to scribble before the load; those after it are updated by
    // checkRow as rows arrive.
    const FileInfoRecord *info = nullptr;
    const BitmapRecord *bitmap = nullptr;
    int32_t height = 0;
    size_t rowBytes = 0;
    int32_t stopRow = -1;
    bool scribble = false; // overwrite each row after reading it

    int32_t rows = 0;
    const uint8_t *row = nullptr;
    uint64_t hash = 0xCBF29CE484222325ull;
    // Keeps the first fault: once it is set, checkRow returns at once and does not overwrite it.
    std::string fault;
};

int32_t expectedFlags(int32_t r, int32_t height) {
    // A one-row image has its first and last flags on the same row.
    return FLT_ROW_DATA | FLT_ROW_PACKED | (r == 0 ? FLT_ROW_FIRST : 0) | (r == height - 1 ? FLT_ROW_LAST : 0);
}

std::string rowFault(const RowLog &log, FileInfoRecord *info, BitmapRecord *bitmap, const uint8_t *row,
                     int32_t flags, int32_t index, int32_t rowCount, int32_t userData) {
    if (info != log.info || bitmap != log.bitmap) return "the callback got other records than the load";
    // The index must equal the number of rows seen so far, which rules out skipped, repeated and
    // reordered rows in one comparison.
    if (index != log.rows) return "row " + str(index) + " delivered where row " + str(log.rows) + " was due";
    if (index >= log.height) return "row " + str(index) + " delivered of a " + str(log.height) + "-row image";
    if (flags != expectedFlags(index, log.height))
        return "row " + str(index) + " has flags " + str(flags) + ", expected " + str(expectedFlags(index, log.height));
    if (rowCount != 1) return "row count " + str(rowCount) + ", expected 1";
    if (userData != kUserData) return "userData " + str(userData) + " not handed back";
    if (row == nullptr) return "null row";
    if (log.row != nullptr && row != log.row) return "the row buffer moved at row " + str(index);
    // Must hold before checkRow hashes or overwrites the row, as both touch all rowBytes. Rows of
    // zero bytes have nothing to test.
    if (log.rowBytes > 0 && !tavInLiveBlock(row, static_cast<int64_t>(log.rowBytes)))
        return "row " + str(index) + ": its " + str(static_cast<int64_t>(log.rowBytes)) +
               " bytes do not lie inside a live block";
    return {};
}

int32_t checkRow(FileInfoRecord *info, BitmapRecord *bitmap, uint8_t *row, int32_t flags, int32_t index,
                 int32_t rowCount, int32_t userData) {
    RowLog &log = *static_cast<RowLog *>(bitmap->hostData);
    if (!log.fault.empty()) return kFaultSeen;
    log.fault = rowFault(log, info, bitmap, row, flags, index, rowCount, userData);
    if (!log.fault.empty()) return kFaultSeen;
    log.row = row;
    // Hashed before the overwrite below, or the hash would describe the scribble instead of the
    // pixels.
    log.hash = mix(log.hash, row, log.rowBytes);
    // The filler changes with the row, 0xA5 for row 0 and 0xA4 for row 1, so a load that builds a
    // row on what it left in the buffer gives a different hash.
    if (log.scribble) std::memset(row, 0xA5 ^ (index & 0xFF), log.rowBytes);
    ++log.rows;
    // The stopping row has been counted by now, so a stop at row 4 leaves rows at 5. A stopRow of
    // -1 matches no index.
    return index == log.stopRow ? kStopResult : FLT_SUCCESS;
}

// Filled by runLoad from a real load and by modelLoad from the model, so that checkLoad can
// compare the two field by field; modelLoad leaves fault empty.
struct LoadRun {
    int32_t result = 0;
    int32_t rows = 0;
    uint64_t hash = 0;
    std::string fault;
};

// The values 0 and 1 must survive the load and anything else must become 1: an order of 7 comes
// back as 1.
bool orderOnExit(int32_t onEntry, int32_t got) { return got == (onEntry == 0 || onEntry == 1 ? onEntry : 1); }

// One fltLoad of the scratch file with every check that needs no second load.
LoadRun runLoad(const FilterApi &filter, const FileInfoRecord &fileInfo, const LoadSettings &s,
                int32_t readBufferSize, bool scribble, bool forged, int32_t colours) {
    // The load works on a copy, so whatever it writes there cannot reach the fileInfo of a second
    // run.
    FileInfoRecord info = fileInfo;
    RowLog log;
    BitmapRecord bitmap{};
    bitmap.width = bitmapWidth(info.width, s.widthRule);
    bitmap.height = info.height;
    bitmap.bitsPerPixel = s.bitmapBits;
    bitmap.order = s.order;
    bitmap.yResolution = kHostField;
    bitmap.hostData = &log;
    log.info = &info;
    log.bitmap = &bitmap;
    log.height = info.height;
    // Zero for a width or depth that is not positive, which would turn into a huge size when cast.
    // Otherwise bits are rounded up to bytes: 17 pixels of 4 bits take 9.
    log.rowBytes = info.width > 0 && info.bitsPerPixel > 0
                       ? (static_cast<size_t>(info.width) * static_cast<size_t>(info.bitsPerPixel) + 7) / 8
                       : 0;
    log.stopRow = s.stopRow;
    log.scribble = scribble;

    LoadRecord load{scratchFile().path(), &bitmap, checkRow, kUserData, readBufferSize, &info};
    // Reset here so that the counts and the peak read below belong to this load and not to the
    // probe or an earlier run.
    tavResetControls();
    LoadRun run;
    run.result = filter.load(&load);
    run.rows = log.rows;
    run.hash = log.hash;
    const std::string what = "load with a " + str(readBufferSize) + "-byte buffer: ";
    auto fail = [&](const std::string &m) {
        run.fault = what + m;
        return run;
    };

    // Comes before the tests of the result, because a fault in the callback also ends the load
    // with kFaultSeen, and the fault text says why.
    if (!log.fault.empty()) return fail(log.fault);
    // Leaks, the peak and the host's fields are tested whatever the result was, refused and
    // stopped loads included.
    if (tavLiveAllocations() != 0) return fail(str(tavLiveAllocations()) + " blocks left allocated");
    if (tavLiveHandles() != 0) return fail(str(tavLiveHandles()) + " handles left open");
    const int64_t bound = loadMemoryBound(readBufferSize, info.width, info.height, bitmap.width);
    if (tavPeakBytes() > bound) return fail("peak of " + str(tavPeakBytes()) + " bytes, more than " + str(bound));
    if (bitmap.hostData != &log || bitmap.yResolution != kHostField) return fail("the host's fields changed");

    // The depth is judged before the fileInfo: when both are bad the load must answer
    // FLT_BITS_UNSUPPORTED, and without opening the file.
    if (!isLoadableDepth(s.bitmapBits)) {
        if (run.result != FLT_BITS_UNSUPPORTED) return fail("depth " + str(s.bitmapBits) + " gave " + str(run.result));
        if (tavCallCount(TAV_OP_OPEN) != 0 || run.rows != 0) return fail("an unsupported depth still opened the file");
        return run;
    }
    if (!isUsable(info)) {
        if (run.result != FLT_WRONG_FORMAT) return fail("an unusable fileInfo gave " + str(run.result));
        if (tavCallCount(TAV_OP_ALLOC) != 0 || run.rows != 0) return fail("an unusable fileInfo still loaded");
        return run;
    }

    // A negative count means that the header does not match the fileInfo, so there is no palette
    // size to expect.
    if (colours >= 0 && bitmap.colorCount != colours)
        return fail("colorCount " + str(bitmap.colorCount) + ", expected " + str(colours));
    if (bitmap.viewPerspective != TOP_FIRST) return fail("viewPerspective " + str(bitmap.viewPerspective));
    if (!orderOnExit(s.order, bitmap.order)) return fail("order " + str(s.order) + " became " + str(bitmap.order));

    const int32_t height = std::max(info.height, 0);
    switch (run.result) {
    case FLT_SUCCESS:
        if (run.rows != height) return fail("success after " + str(run.rows) + " of " + str(height) + " rows");
        break;
    case kStopResult:
        // The result is right only if the stop row exists and the load ended directly after it,
        // with no further row delivered.
        if (s.stopRow < 0 || s.stopRow >= height || run.rows != s.stopRow + 1)
            return fail("the callback's result after " + str(run.rows) + " rows");
        break;
    case FLT_WRONG_FORMAT:
        // Allowed only where the fileInfo may disagree with the header; after a plain probe the
        // load must accept the same file.
        if (!forged) return fail("an accepted header gave FLT_WRONG_FORMAT");
        [[fallthrough]];
    case FLT_FILE_TRUNCATED:
        // A failed load must have missed at least one row. With a height of 0 there is none to
        // miss, so it must have delivered none.
        if (height > 0 ? run.rows >= height : run.rows != 0)
            return fail("result " + str(run.result) + " after all " + str(run.rows) + " rows");
        break;
    default:
        return fail("result " + str(run.result) + " is none of the expected codes");
    }
    return run;
}

// A plain reading of the format, straight from the bytes in memory: the
// result and the rows a load of file with this fileInfo must give. Byte by
// byte and pixel by pixel, so only for images of moderate size.
constexpr int64_t kModelPixelLimit = int64_t{1} << 25;
// Room for the longest palette header: 22 bytes and 256 colours of three words make 1558 bytes, or
// 779 words.
constexpr size_t kHeaderPrefixBytes = 22 + 6 * 256; // the header bytes the load examines
// Reaches the end of the 27-word header, 22 + 32 bytes, which is as far as modelHeader looks.
constexpr size_t kProbeBytes = 54;                  // and the probe

using gemimg_fixtures::modelPlane;
using gemimg_fixtures::modelRunningLine;
using gemimg_fixtures::Records;
using gemimg_fixtures::RunningRecords;

// Repeats the top bits at the bottom so that the full range is reached: 31 becomes 255 and 16
// becomes 128 + 4 = 132. The argument must not exceed 31.
uint8_t widen5(uint32_t v) { return static_cast<uint8_t>(v << 3 | v >> 2); }
uint8_t widen6(uint32_t v) { return static_cast<uint8_t>(v << 2 | v >> 4); }

// The delivered row of a decoded line: packed indexes, or blue, green, red.
void modelRow(const ModelHeader &m, const std::vector<uint8_t> &line, size_t width, std::vector<uint8_t> &row) {
    if (m.layout == Layout::planar && m.planes == 1) {
        // The plane as it stands, the bits past the width too.
        std::copy_n(line.begin(), row.size(), row.begin());
        return;
    }
    // The packed depths below are built up with OR, so bits of the previous row would show through
    // without this; it also leaves the unused bits at the end of a row at 0.
    std::fill(row.begin(), row.end(), 0);
    const size_t stride = (width + 7) / 8;
    auto bgr = [&](size_t px, uint32_t r, uint32_t g, uint32_t b) {
        row[3 * px] = static_cast<uint8_t>(b);
        row[3 * px + 1] = static_cast<uint8_t>(g);
        row[3 * px + 2] = static_cast<uint8_t>(r);
    };
    for (size_t px = 0; px < width; ++px) {
        switch (m.layout) {
        case Layout::planar: {
            uint32_t v = 0;
            // Plane p gives bit p, so planes 0 and 3 alone make index 9. In 4-bit rows an even
            // pixel takes the high half of the byte and an odd one the low half.
            for (size_t p = 0; p < m.planes; ++p) v |= ((line[p * stride + px / 8] >> (7 - px % 8)) & 1u) << p;
            if (m.bits == 1) row[px / 8] = static_cast<uint8_t>(row[px / 8] | v << (7 - px % 8));
            else if (m.bits == 4) row[px / 2] = static_cast<uint8_t>(row[px / 2] | (px % 2 ? v : v << 4));
            else row[px] = static_cast<uint8_t>(v);
            break;
        }
        case Layout::timg: {
            uint32_t v = 0;
            for (size_t p = 0; p < 15; ++p) v |= ((line[p * stride + px / 8] >> (7 - px % 8)) & 1u) << p;
            // Planes 0 to 4 hold red, 5 to 9 green and 10 to 14 blue, with the lowest bit of each
            // in its first plane.
            bgr(px, widen5(v & 31), widen5(v >> 5 & 31), widen5(v >> 10 & 31));
            break;
        }
        case Layout::rgb565: {
            // The word is big-endian with red on top: the bytes F8 00 give red 255, green 0 and
            // blue 0.
            const uint32_t v = be16(&line[2 * px]);
            bgr(px, widen5(v >> 11), widen6(v >> 5 & 63), widen5(v & 31));
            break;
        }
        case Layout::rgb24: bgr(px, line[3 * px], line[3 * px + 1], line[3 * px + 2]); break;
        // The first of a pixel's four bytes is skipped.
        case Layout::xrgb32: bgr(px, line[4 * px + 1], line[4 * px + 2], line[4 * px + 3]); break;
        case Layout::bgr24: bgr(px, line[3 * px + 2], line[3 * px + 1], line[3 * px]); break;
        }
    }
}

// The header a load of file reads, and whether it is an image of the depth
// the fileInfo describes: a result other than FLT_SUCCESS when not.
int32_t modelHeaderOfLoad(const uint8_t *file, size_t size, const FileInfoRecord &info, ModelHeader &m) {
    // The order of these tests decides the result. A 40-byte file whose header claims 59 words is
    // truncated, even if its other words would not make an image.
    if (size < static_cast<size_t>(kHeaderBytes)) return FLT_FILE_TRUNCATED;
    const size_t headerBytes = 2 * size_t{be16(file + 2)};
    if (headerBytes < static_cast<size_t>(kHeaderBytes)) return FLT_WRONG_FORMAT;
    if (size < headerBytes) return FLT_FILE_TRUNCATED; // a palette lies inside the header
    m = modelHeader(file, std::min(headerBytes, kHeaderPrefixBytes));
    // Compares the depth of the delivered rows, not the plane count: a two-plane header matches a
    // fileInfo of 4 bits.
    if (!m.image || m.bits != info.bitsPerPixel) return FLT_WRONG_FORMAT;
    return FLT_SUCCESS;
}

LoadRun modelLoad(const uint8_t *file, size_t size, const FileInfoRecord &info, int32_t stopRow) {
    LoadRun run;
    // Starts from the same value as a real log, so two loads that end before the first row have
    // equal hashes.
    run.hash = RowLog{}.hash;
    auto end = [&](int32_t result) {
        run.result = result;
        return run;
    };
    ModelHeader m;
    if (const int32_t r = modelHeaderOfLoad(file, size, info, m); r != FLT_SUCCESS) return end(r);
    const uint32_t pattern = be16(file + 6);

    // Relies on isUsable having passed, which rules out a negative width.
    const auto width = static_cast<size_t>(info.width);
    const size_t stride = (width + 7) / 8;
    size_t parts = m.planes, partBytes = stride;
    uint32_t unit = 1;
    switch (m.layout) {
    // These lines are padded to 8 pixels: a width of 17 is stored as 24 pixels, or 48 bytes.
    case Layout::rgb565: parts = 1, partBytes = 2 * ((width + 7) / 8 * 8); break;
    case Layout::rgb24:
        parts = 1;
        // This line length depends on the records themselves. They are read here through a
        // separate cursor, so the one used for decoding still starts at the first record.
        partBytes = gemimg_fixtures::modelTrueColourLine(Records{file, size, 2 * size_t{be16(file + 2)}}, pattern, width,
                                                         static_cast<size_t>(std::max(info.height, 0)));
        break;
    case Layout::xrgb32: parts = 1, partBytes = 4 * width; break;
    case Layout::bgr24: parts = 1, partBytes = 3 * width, unit = 3; break;
    case Layout::timg: parts = 15; break;
    case Layout::planar: break;
    }
    const size_t rowBytes = (width * static_cast<size_t>(m.bits) + 7) / 8;
    std::vector<uint8_t> line(parts * partBytes), row(rowBytes);
    Records in{file, size, 2 * size_t{be16(file + 2)}};
    RunningRecords running;
    // r advances with the copies below, so one pass may deliver several rows.
    for (int32_t r = 0; r < info.height;) {
        int32_t copies = 1;
        if (m.layout == Layout::timg) {
            // A line that cannot be read completely delivers nothing; the rows before it stay
            // counted and hashed.
            if (!modelRunningLine(in, pattern, running, line.data(), line.size(), copies)) return end(FLT_FILE_TRUNCATED);
        } else {
            for (size_t p = 0; p < parts; ++p)
                if (!modelPlane(in, pattern, unit, line.data() + p * partBytes, partBytes, p == 0, copies))
                    return end(FLT_FILE_TRUNCATED);
        }
        modelRow(m, line, width, row);
        // Copies past the last row are dropped: at row 8 of 10 a repeat of 5 gives two rows.
        for (int32_t i = 0; i < copies && r < info.height; ++i, ++r) {
            run.hash = mix(run.hash, row.data(), rowBytes);
            ++run.rows;
            // Tested before another line is read, so damage after the stop row has no effect, and
            // a stop at the last row gives kStopResult instead of success.
            if (r == stopRow) return end(kStopResult);
        }
    }
    return end(FLT_SUCCESS);
}

// fltInfo on the scratch file, with its own checks; returns the result.
int32_t runProbe(const FilterApi &filter, const uint8_t *file, size_t size, FileInfoRecord &info,
                 std::string &fault) {
    const int32_t handle = tavOpen(scratchFile().path(), TAV_O_BINARY, TAV_S_IREAD);
    if (handle < 0) {
        fault = "cannot open the scratch file";
        return 0;
    }
    FileInfoRecord before;
    // A known pattern in all bytes, padding included, lets memcmp show later whether a refusing
    // probe wrote to the record.
    std::memset(&before, 0xCD, sizeof before);
    info = before;
    ProbeRecord probe{0, handle, &info};
    // After the open above, so that this check's own handle is not counted as one opened by the
    // probe.
    tavResetControls();
    const int32_t result = filter.info(&probe);
    // A peak equal to the bytes still live shows that nothing was allocated and released again in
    // between.
    if (tavCallCount(TAV_OP_ALLOC) != 0 || tavPeakBytes() != tavLiveBytes()) fault = "fltInfo allocated memory";
    else if (tavCallCount(TAV_OP_OPEN) != 0 || tavLiveHandles() != 1) fault = "fltInfo opened or closed a file";
    // Closed before a fault is returned, so the handle does not leak into the counts of later
    // checks.
    tavClose(handle);
    if (!fault.empty()) return result;

    const bool shortHeader = size < static_cast<size_t>(kHeaderBytes);
    if (result != FLT_SUCCESS && result != FLT_HEADER_SHORT && result != FLT_WRONG_FORMAT)
        fault = "fltInfo gave " + str(result);
    else if (shortHeader != (result == FLT_HEADER_SHORT))
        fault = "fltInfo gave " + str(result) + " for " + str(static_cast<int64_t>(size)) + " bytes";
    else if (result != FLT_SUCCESS && std::memcmp(&info, &before, sizeof info) != 0)
        fault = "fltInfo refused the file but changed the fileInfo";
    if (!fault.empty() || shortHeader) return result;
    const ModelHeader m = modelHeader(file, std::min(size, kProbeBytes));
    // Both directions count: refusing a header the model accepts is as much a fault as accepting
    // one it refuses.
    if (m.image != (result == FLT_SUCCESS))
        fault = std::string("fltInfo ") + (m.image ? "refused" : "accepted") + " a header its kind's rule " +
                (m.image ? "accepts" : "refuses");
    else if (result == FLT_SUCCESS &&
             (info.formatId != IMG_FORMAT_ID || info.bitsPerPixel != m.bits || info.width != be16(file + 12) ||
              info.height != be16(file + 14) || info.sizeBytes < 0 || std::strcmp(info.compression, "Run Length") != 0))
        fault = "fltInfo described the header wrongly";
    return result;
}

// The fileInfo the load gets, from the probe's or from the header words.
FileInfoRecord loadInfo(const FileInfoRecord &probed, bool accepted, const uint8_t *file, size_t size,
                        InfoSource source) {
    FileInfoRecord info = probed;
    // A refused probe leaves the filler pattern in the record, so it has to be rebuilt from the
    // header. Bytes the file lacks read as 0.
    if (!accepted || source == InfoSource::forged) {
        uint8_t h[kHeaderBytes] = {};
        std::memcpy(h, file, std::min(size, sizeof h));
        info = FileInfoRecord{};
        info.formatId = IMG_FORMAT_ID;
        // The plane count as it stands: 2 planes give a depth of 2, which isUsable turns down
        // although the model delivers such files at 4 bits.
        info.bitsPerPixel = be16(h + 4);
        info.width = be16(h + 12);
        info.height = be16(h + 14);
        std::memcpy(info.compression, "Run Length", sizeof "Run Length");
    }
    // Runs round the ring 1, 4, 8, 24 and leaves other depths as they are, so a usable depth turns
    // into another usable one that the header contradicts.
    if (source == InfoSource::planesRotated)
        info.bitsPerPixel = info.bitsPerPixel == 1    ? 4
                            : info.bitsPerPixel == 4  ? 8
                            : info.bitsPerPixel == 8  ? 24
                            : info.bitsPerPixel == 24 ? 1
                                                      : info.bitsPerPixel;
    if (source == InfoSource::widthPlusOne) ++info.width;
    return info;
}

} // namespace

int32_t bitmapWidth(int32_t fileWidth, uint8_t rule) {
    // The upper five bits of the rule are ignored. Rules 4 and 5 can make the bitmap narrower than
    // the file, and the rows expected by runLoad still follow the file's width.
    switch (rule & 7) {
    case 1: return fileWidth + 1;
    case 2: return fileWidth + 8;
    case 3: return fileWidth + 100;
    case 4: return 0;
    case 5: return fileWidth / 2;
    case 6: return fileWidth * 2;
    case 7: return kMaxDimension;
    default: return fileWidth;
    }
}

int64_t loadMemoryBound(int32_t readBufferSize, int32_t fileWidth, int32_t fileHeight, int32_t bitmapWidth) {
    const int64_t buffer = 4 * std::max<int64_t>(fileWidth, bitmapWidth) + 16;
    // The longest line of any kind: 24 planes, 3 bytes for every pixel of
    // the width rounded up to 16.
    const int64_t width = std::max<int64_t>(fileWidth, 0);
    const int64_t longestLine = 3 * ((width + 15) / 16 * 16);
    // Where the width rounded up to 8 is shorter, a 24-plane load holds its
    // first lines (at most 8) until it knows which of the two a line is.
    const int64_t held = 3 * ((width + 7) / 8 * 8) != longestLine
                             ? std::min<int64_t>(std::max(fileHeight, 0), 8) * longestLine
                             : 0;
    return int64_t{readBufferSize} + buffer + std::max(buffer, longestLine) + held;
}

std::string checkLoad(const FilterApi &filter, const uint8_t *file, size_t size, const LoadSettings &s) {
    if (!scratchFile().assign(file, size)) return "cannot write the scratch file";
    FileInfoRecord probed;
    std::string fault;
    const int32_t probeResult = runProbe(filter, file, size, probed, fault);
    if (!fault.empty()) return fault;
    const bool accepted = probeResult == FLT_SUCCESS;
    // With no description from the probe and none asked for from the header there is nothing to
    // load, and the refusal itself has been checked.
    if (!accepted && s.info == InfoSource::probe) return {};

    const FileInfoRecord info = loadInfo(probed, accepted, file, size, s.info);
    // A fileInfo of another depth than the header's is refused.
    const bool forged = !accepted || s.info == InfoSource::forged || s.info == InfoSource::planesRotated;
    // The palette is set once the header is read and found to be the
    // image the fileInfo describes.
    ModelHeader header;
    // isUsable is asked first; -1 tells runLoad to leave colorCount alone.
    const int32_t colours =
        isUsable(info) && modelHeaderOfLoad(file, size, info, header) == FLT_SUCCESS ? header.colours : -1;
    const LoadRun first = runLoad(filter, info, s, s.readBufferSize, true, forged, colours);
    if (!first.fault.empty()) return first.fault;
    // runLoad has already checked such refusals in full, and the model cannot work with this
    // fileInfo.
    if (!isLoadableDepth(s.bitmapBits) || !isUsable(info)) return {};

    // The rows and the result the format gives; for large images, which the
    // model would take too long for, the same load through a block holding
    // the whole file with a callback that leaves the rows alone.
    LoadRun want;
    std::string how;
    // The product counts bits of delivered rows, in 64 bits to avoid overflow: 1000 by 1000 at 24
    // bits is 24,000,000 and goes to the model, while 1200 by 1200 is 34,560,000 and does not.
    if (int64_t{std::max(info.height, 0)} * info.width * info.bitsPerPixel <= kModelPixelLimit) {
        want = modelLoad(file, size, info, s.stopRow);
        how = "the format says";
    } else {
        const auto whole = static_cast<int32_t>(std::min<size_t>(size + 1, 1 << 24));
        // The two buffer sizes must differ, or the second load would repeat the first and could
        // not show an error at a buffer's edge.
        const int32_t other = whole == s.readBufferSize ? whole + 1 : whole;
        want = runLoad(filter, info, s, other, false, forged, colours);
        if (!want.fault.empty()) return want.fault;
        how = "a " + str(other) + "-byte buffer gave";
    }
    // All three are compared, since a load can stop after the right number of rows with wrong
    // pixels, or deliver the right pixels and then give the wrong result.
    if (want.result != first.result || want.rows != first.rows || want.hash != first.hash)
        return "a " + str(s.readBufferSize) + "-byte buffer gave result " + str(first.result) + " after " +
               str(first.rows) + " rows, " + how + " result " + str(want.result) + " after " + str(want.rows) +
               (want.hash != first.hash ? " rows, and the rows differ" : " rows");
    return {};
}

std::string checkLoadInput(const FilterApi &filter, const uint8_t *data, size_t size) {
    const LoadInput in = splitLoadInput(data, size);
    return checkLoad(filter, in.file, in.fileSize, in.settings);
}

} // namespace gemimg_checks
