#include "checks/load_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "checks/mem_file.h"
#include "img/format.h"
#include "tavcore/tavcore.h"

namespace gemimg_checks {
namespace {

constexpr int32_t kMaxDimension = int32_t{gemimg::kMaxDimension};
constexpr int32_t kHeaderBytes = 16;       // fewer is a short header
constexpr int32_t kHostField = 0x5EED;     // bitmap.yResolution, the host's own
constexpr int32_t kUserData = 0x1234567;
constexpr int32_t kFaultSeen = -4343;      // the callback saw a fault and ends the load

bool isLoadableDepth(int32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool isPlaneCount(int32_t planes) { return planes == 1 || planes == 4 || planes == 8; }

// A fileInfo the load can work from.
bool isUsable(const FileInfoRecord &info) {
    return isPlaneCount(info.bitsPerPixel) && info.width >= 0 && info.width <= kMaxDimension &&
           info.height <= kMaxDimension;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string str(int64_t v) { return std::to_string(v); }

// Mixes every byte of a row into h, eight at a time.
uint64_t mix(uint64_t h, const uint8_t *p, size_t n) {
    constexpr uint64_t kPrime = 0x100000001B3ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * kPrime;
        h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * kPrime;
    return h;
}

// What the row callback expects and what it saw.
struct RowLog {
    const FileInfoRecord *info = nullptr;
    const BitmapRecord *bitmap = nullptr;
    int32_t height = 0;
    size_t rowBytes = 0;
    int32_t stopRow = -1;
    bool scribble = false; // overwrite each row after reading it

    int32_t rows = 0;
    const uint8_t *row = nullptr;
    uint64_t hash = 0xCBF29CE484222325ull;
    std::string fault;
};

int32_t expectedFlags(int32_t r, int32_t height) {
    return FLT_ROW_DATA | FLT_ROW_PACKED | (r == 0 ? FLT_ROW_FIRST : 0) | (r == height - 1 ? FLT_ROW_LAST : 0);
}

std::string rowFault(const RowLog &log, FileInfoRecord *info, BitmapRecord *bitmap, const uint8_t *row,
                     int32_t flags, int32_t index, int32_t rowCount, int32_t userData) {
    if (info != log.info || bitmap != log.bitmap) return "the callback got other records than the load";
    if (index != log.rows) return "row " + str(index) + " delivered where row " + str(log.rows) + " was due";
    if (index >= log.height) return "row " + str(index) + " delivered of a " + str(log.height) + "-row image";
    if (flags != expectedFlags(index, log.height))
        return "row " + str(index) + " has flags " + str(flags) + ", expected " + str(expectedFlags(index, log.height));
    if (rowCount != 1) return "row count " + str(rowCount) + ", expected 1";
    if (userData != kUserData) return "userData " + str(userData) + " not handed back";
    if (row == nullptr) return "null row";
    if (log.row != nullptr && row != log.row) return "the row buffer moved at row " + str(index);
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
    log.hash = mix(log.hash, row, log.rowBytes);
    if (log.scribble) std::memset(row, 0xA5 ^ (index & 0xFF), log.rowBytes);
    ++log.rows;
    return index == log.stopRow ? kStopResult : FLT_SUCCESS;
}

struct LoadRun {
    int32_t result = 0;
    int32_t rows = 0;
    uint64_t hash = 0;
    std::string fault;
};

bool orderOnExit(int32_t onEntry, int32_t got) { return got == (onEntry == 0 || onEntry == 1 ? onEntry : 1); }

// One fltLoad of the scratch file with every check that needs no second load.
LoadRun runLoad(const FilterApi &filter, const FileInfoRecord &fileInfo, const LoadSettings &s,
                int32_t readBufferSize, bool scribble, bool forged) {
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
    log.rowBytes = info.width > 0 && info.bitsPerPixel > 0
                       ? (static_cast<size_t>(info.width) * static_cast<size_t>(info.bitsPerPixel) + 7) / 8
                       : 0;
    log.stopRow = s.stopRow;
    log.scribble = scribble;

    LoadRecord load{scratchFile().path(), &bitmap, checkRow, kUserData, readBufferSize, &info};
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

    if (!log.fault.empty()) return fail(log.fault);
    if (tavLiveAllocations() != 0) return fail(str(tavLiveAllocations()) + " blocks left allocated");
    if (tavLiveHandles() != 0) return fail(str(tavLiveHandles()) + " handles left open");
    const int64_t bound = loadMemoryBound(readBufferSize, info.width, bitmap.width);
    if (tavPeakBytes() > bound) return fail("peak of " + str(tavPeakBytes()) + " bytes, more than " + str(bound));
    if (bitmap.hostData != &log || bitmap.yResolution != kHostField) return fail("the host's fields changed");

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

    const int32_t colors = info.bitsPerPixel == 1 ? 2 : info.bitsPerPixel == 4 ? 16 : 256;
    if (bitmap.colorCount != colors) return fail("colorCount " + str(bitmap.colorCount));
    if (bitmap.viewPerspective != TOP_FIRST) return fail("viewPerspective " + str(bitmap.viewPerspective));
    if (!orderOnExit(s.order, bitmap.order)) return fail("order " + str(s.order) + " became " + str(bitmap.order));

    const int32_t height = std::max(info.height, 0);
    switch (run.result) {
    case FLT_SUCCESS:
        if (run.rows != height) return fail("success after " + str(run.rows) + " of " + str(height) + " rows");
        break;
    case kStopResult:
        if (s.stopRow < 0 || s.stopRow >= height || run.rows != s.stopRow + 1)
            return fail("the callback's result after " + str(run.rows) + " rows");
        break;
    case FLT_WRONG_FORMAT:
        if (!forged) return fail("an accepted header gave FLT_WRONG_FORMAT");
        [[fallthrough]];
    case FLT_ROW_OVERRUN:
    case FLT_FILE_TRUNCATED:
        if (height > 0 ? run.rows >= height : run.rows != 0)
            return fail("result " + str(run.result) + " after all " + str(run.rows) + " rows");
        break;
    default:
        return fail("result " + str(run.result) + " is none of the expected codes");
    }
    return run;
}

// A plain reading of the format, straight from the bytes in memory: the
// result and the rows a load of file with this fileInfo must give. Pixel
// by pixel, so only for images of moderate size.
constexpr int64_t kModelPixelLimit = int64_t{1} << 25;

LoadRun modelLoad(const uint8_t *file, size_t size, const FileInfoRecord &info, int32_t stopRow) {
    LoadRun run;
    run.hash = RowLog{}.hash;
    auto end = [&](int32_t result) {
        run.result = result;
        return run;
    };
    if (size < static_cast<size_t>(kHeaderBytes)) return end(FLT_FILE_TRUNCATED);
    const size_t headerBytes = 2 * size_t{be16(file + 2)};
    if (headerBytes < static_cast<size_t>(kHeaderBytes)) return end(FLT_WRONG_FORMAT);
    if (size < headerBytes) return end(FLT_FILE_TRUNCATED); // an XIMG palette lies inside the header
    const size_t pattern = be16(file + 6);

    const auto planes = static_cast<size_t>(info.bitsPerPixel);
    const auto width = static_cast<size_t>(info.width);
    const size_t stride = (width + 7) / 8;
    const size_t lineBytes = planes * stride;
    const size_t rowBytes = (width * planes + 7) / 8;
    std::vector<uint8_t> line(lineBytes), row(rowBytes);
    size_t at = headerBytes;
    for (int32_t r = 0; r < info.height;) {
        size_t x = 0;
        int32_t copies = 1;
        while (x < lineBytes) {
            const size_t room = lineBytes - x;
            if (at >= size) return end(FLT_FILE_TRUNCATED);
            const uint8_t c = file[at++];
            if (c & 0x7F) {
                const size_t n = c & 0x7F;
                if (n > room) return end(FLT_ROW_OVERRUN);
                std::fill_n(line.begin() + static_cast<long>(x), n, (c & 0x80) ? 0xFF : 0x00);
                x += n;
                continue;
            }
            if (at >= size) return end(FLT_FILE_TRUNCATED);
            const uint8_t k = file[at++];
            if (c == 0x80) {
                if (k > room) return end(FLT_ROW_OVERRUN);
                if (size - at < k) return end(FLT_FILE_TRUNCATED);
                std::copy_n(file + at, k, line.begin() + static_cast<long>(x));
                at += k;
                x += k;
            } else if (k == 0) {
                if (size - at < 2) return end(FLT_FILE_TRUNCATED);
                if (x == 0 && file[at] == 0xFF) copies = std::max<int32_t>(file[at + 1], 1);
                at += 2;
            } else {
                const size_t total = k * pattern;
                if (total > room) return end(FLT_ROW_OVERRUN);
                if (size - at < pattern) return end(FLT_FILE_TRUNCATED);
                for (size_t i = 0; i < total; ++i) line[x + i] = file[at + i % pattern];
                at += pattern;
                x += total;
            }
        }
        if (planes == 1) {
            row = line;
        } else {
            std::fill(row.begin(), row.end(), 0);
            for (size_t px = 0; px < width; ++px) {
                uint32_t v = 0;
                for (size_t p = 0; p < planes; ++p) v |= ((line[p * stride + px / 8] >> (7 - px % 8)) & 1u) << p;
                if (planes == 8) row[px] = static_cast<uint8_t>(v);
                else row[px / 2] = static_cast<uint8_t>(row[px / 2] | (px % 2 ? v : v << 4));
            }
        }
        for (int32_t i = 0; i < copies && r < info.height; ++i, ++r) {
            run.hash = mix(run.hash, row.data(), rowBytes);
            ++run.rows;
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
    std::memset(&before, 0xCD, sizeof before);
    info = before;
    ProbeRecord probe{0, handle, &info};
    tavResetControls();
    const int32_t result = filter.info(&probe);
    if (tavCallCount(TAV_OP_ALLOC) != 0 || tavPeakBytes() != tavLiveBytes()) fault = "fltInfo allocated memory";
    else if (tavCallCount(TAV_OP_OPEN) != 0 || tavLiveHandles() != 1) fault = "fltInfo opened or closed a file";
    tavClose(handle);
    if (!fault.empty()) return result;

    const bool shortHeader = size < static_cast<size_t>(kHeaderBytes);
    if (result != FLT_SUCCESS && result != FLT_HEADER_SHORT && result != FLT_WRONG_FORMAT)
        fault = "fltInfo gave " + str(result);
    else if (shortHeader != (result == FLT_HEADER_SHORT))
        fault = "fltInfo gave " + str(result) + " for " + str(static_cast<int64_t>(size)) + " bytes";
    else if (result != FLT_SUCCESS && std::memcmp(&info, &before, sizeof info) != 0)
        fault = "fltInfo refused the file but changed the fileInfo";
    else if (result == FLT_SUCCESS &&
             (info.formatId != IMG_FORMAT_ID || info.bitsPerPixel != file[5] || !isPlaneCount(info.bitsPerPixel) ||
              info.width != be16(file + 12) || info.height != be16(file + 14) || info.sizeBytes < 0 ||
              std::strcmp(info.compression, "Run Length") != 0))
        fault = "fltInfo described the header wrongly";
    return result;
}

// The fileInfo the load gets, from the probe's or from the header words.
FileInfoRecord loadInfo(const FileInfoRecord &probed, bool accepted, const uint8_t *file, size_t size,
                        InfoSource source) {
    FileInfoRecord info = probed;
    if (!accepted || source == InfoSource::forged) {
        uint8_t h[kHeaderBytes] = {};
        std::memcpy(h, file, std::min(size, sizeof h));
        info = FileInfoRecord{};
        info.formatId = IMG_FORMAT_ID;
        info.bitsPerPixel = be16(h + 4);
        info.width = be16(h + 12);
        info.height = be16(h + 14);
        std::memcpy(info.compression, "Run Length", sizeof "Run Length");
    }
    if (source == InfoSource::planesRotated)
        info.bitsPerPixel = info.bitsPerPixel == 1 ? 4 : info.bitsPerPixel == 4 ? 8 : info.bitsPerPixel == 8 ? 1 : info.bitsPerPixel;
    if (source == InfoSource::widthPlusOne) ++info.width;
    return info;
}

} // namespace

int32_t bitmapWidth(int32_t fileWidth, uint8_t rule) {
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

int64_t loadMemoryBound(int32_t readBufferSize, int32_t fileWidth, int32_t bitmapWidth) {
    return int64_t{readBufferSize} + 2 * (4 * std::max<int64_t>(fileWidth, bitmapWidth) + 16);
}

std::string checkLoad(const FilterApi &filter, const uint8_t *file, size_t size, const LoadSettings &s) {
    if (!scratchFile().assign(file, size)) return "cannot write the scratch file";
    FileInfoRecord probed;
    std::string fault;
    const int32_t probeResult = runProbe(filter, file, size, probed, fault);
    if (!fault.empty()) return fault;
    const bool accepted = probeResult == FLT_SUCCESS;
    if (!accepted && s.info == InfoSource::probe) return {};

    const FileInfoRecord info = loadInfo(probed, accepted, file, size, s.info);
    const bool forged = !accepted || s.info == InfoSource::forged;
    const LoadRun first = runLoad(filter, info, s, s.readBufferSize, true, forged);
    if (!first.fault.empty()) return first.fault;
    if (!isLoadableDepth(s.bitmapBits) || !isUsable(info)) return {};

    // The rows and the result the format gives; for large images, which the
    // model would take too long for, the same load through a block holding
    // the whole file with a callback that leaves the rows alone.
    LoadRun want;
    std::string how;
    if (int64_t{std::max(info.height, 0)} * info.width * info.bitsPerPixel <= kModelPixelLimit) {
        want = modelLoad(file, size, info, s.stopRow);
        how = "the format says";
    } else {
        const auto whole = static_cast<int32_t>(std::min<size_t>(size + 1, 1 << 24));
        const int32_t other = whole == s.readBufferSize ? whole + 1 : whole;
        want = runLoad(filter, info, s, other, false, forged);
        if (!want.fault.empty()) return want.fault;
        how = "a " + str(other) + "-byte buffer gave";
    }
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
