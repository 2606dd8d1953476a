// The least host a conversion through the filter needs, as the yardstick for
// whole-command timings: the filter's cost plus what no host can avoid.
//
//   stream_convert MODULE IN.img OUT.pbm   rows go from the load callback
//                                          straight into a large output buffer
//   stream_convert MODULE IN.pbm OUT.img   the PBM is mapped, fltSave takes
//                                          its rows from the mapping
//
// Only raw one-plane images; anything else is refused.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/filter_module.h"
#include "fixtures/save_record.h"
#include "gemimg/gemimg.h"
#include "tavcore/tavcore.h"

namespace {

using Filter = gemimg_fixtures::FilterEntryPoints;

// The size test guards the subtraction, which is unsigned; a string shorter than the tail is
// simply no match.
bool endsWith(const std::string &s, const char *tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Gives back the exit status 1, so every error path can be a single return.
int fail(const std::string &what) {
    std::fprintf(stderr, "stream_convert: %s\n", what.c_str());
    return 1;
}

// ---- GEM to PBM ------------------------------------------------------------------------

struct PbmOut {
    int fd = -1;
    // Written as a constructor call because braces around the number would make a vector with one
    // element. The size stays fixed from here on: put measures its free room against it.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
    size_t fill = 0;
    size_t rowBytes = 0;
    // Cleared by flush and not set again, so one check after the final flush covers all the
    // writes.
    bool ok = true;

    void flush() {
        // Anything less than the full count is a failure, with no second attempt. An empty buffer
        // makes no system call.
        if (fill > 0 && ::write(fd, buffer.data(), fill) != static_cast<ssize_t>(fill)) ok = false;
        fill = 0;
    }
    void put(const void *bytes, size_t n) {
        // Flushing makes room for n bytes only if n is no larger than the whole buffer. A row of
        // 65535 pixels takes 8192 bytes, far below the 1048576 available. For a 4960-pixel page,
        // the 13-byte header and 1691 rows of 620 bytes fill 1048433 bytes, and the next row
        // triggers the first write.
        if (buffer.size() - fill < n) flush();
        std::memcpy(buffer.data() + fill, bytes, n);
        fill += n;
    }
};

// Relies on being called once per row, in order from the top, since the row index is not looked
// at. Returning an error status once a write has failed tells the filter that the output is lost.
int32_t putRow(FileInfoRecord *, BitmapRecord *bitmap, uint8_t *row, int32_t, int32_t, int32_t, int32_t) {
    auto *out = static_cast<PbmOut *>(bitmap->hostData);
    out->put(row, out->rowBytes);
    return out->ok ? FLT_SUCCESS : FLT_WRITE_INCOMPLETE;
}

int gemToPbm(const Filter &filter, const char *in, const char *out) {
    FileInfoRecord info{};
    const int32_t handle = tavOpen(in, TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD);
    ProbeRecord probe{0, handle, &info};
    // A failed open is turned into a status of its own, so one test below covers both an
    // unreadable file and one the filter does not recognise.
    const int32_t probed = handle < 0 ? FLT_OPEN_FAILED : filter.info(&probe);
    tavClose(handle);
    if (probed != FLT_SUCCESS) return fail(std::string(in) + ": not a GEM image");
    if (info.bitsPerPixel != 1) return fail(std::string(in) + ": not a one-plane image");

    PbmOut pbm;
    pbm.fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (pbm.fd < 0) return fail(std::string(out) + ": cannot create it");
    // Set before the load, because putRow takes this many bytes from each row it is handed. Widths
    // that are not a multiple of 8 round up to a whole byte, as PBM rows do.
    pbm.rowBytes = (static_cast<size_t>(info.width) + 7) / 8;
    const std::string head = "P4\n" + std::to_string(info.width) + " " + std::to_string(info.height) + "\n";
    pbm.put(head.data(), head.size());

    BitmapRecord bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = 1;
    // The only link between the callback and this function's state; pbm lives on this frame and so
    // outlasts the load.
    bitmap.hostData = &pbm;
    LoadRecord load{in, &bitmap, putRow, 0, 65536, &info};
    const int32_t loaded = filter.load(&load);
    // The tail of the picture is still in the buffer at this point. It must be written before the
    // descriptor closes, and pbm.ok is final only afterwards.
    pbm.flush();
    const bool closed = ::close(pbm.fd) == 0;
    if (loaded != FLT_SUCCESS) return fail(std::string(in) + ": load failed with " + std::to_string(loaded));
    return pbm.ok && closed ? 0 : fail(std::string(out) + ": write failed");
}

// ---- PBM to GEM ------------------------------------------------------------------------

struct PbmIn {
    const uint8_t *rows = nullptr;
    size_t stride = 0;
    std::vector<uint8_t> rowBuffer;
    FltRowFormat format{};
};

int32_t prepareRows(BitmapRecord *bitmap, int32_t *rowState, int32_t, int32_t *, uint8_t **rowBuffer, int32_t,
                    int32_t, int32_t, const FltRowFormat **rowFormat) {
    auto *in = static_cast<PbmIn *>(bitmap->hostData);
    // Sized once per save. The pointer handed out below stays valid because nothing resizes the
    // vector again before the rows are released.
    in->rowBuffer.resize(in->stride);
    *rowState = 1;
    *rowBuffer = in->rowBuffer.data();
    *rowFormat = &in->format;
    return FLT_SUCCESS;
}

int32_t getRow(BitmapRecord *bitmap, int32_t, uint8_t *rowBuffer, int32_t rowIndex, int32_t, int32_t, int32_t,
               int32_t, const FltRowFormat *) {
    const auto *in = static_cast<const PbmIn *>(bitmap->hostData);
    // Copies the packed bits unchanged: the PBM and the bitmap described to the filter both have
    // one plane, the same stride and the top row first.
    std::memcpy(rowBuffer, in->rows + static_cast<size_t>(rowIndex) * in->stride, in->stride);
    return FLT_SUCCESS;
}

// Only withdraws the pointer from the filter; the memory itself goes when the PbmIn is destroyed.
int32_t releaseRows(BitmapRecord *, int32_t *rowState, int32_t *, uint8_t **rowBuffer, const FltRowFormat **) {
    *rowState = 0;
    *rowBuffer = nullptr;
    return FLT_SUCCESS;
}

// Width, height and the offset of the rows of a raw PBM without comments.
bool readPbmHeader(const uint8_t *p, size_t size, int &width, int &height, size_t &rowsAt) {
    // The copy is bounded by the file size and gives sscanf the terminator that mapped bytes lack.
    const std::string head(reinterpret_cast<const char *>(p), size < 64 ? size : 64);
    int consumed = 0;
    // A space in the format matches any run of whitespace, so the fields may be separated by
    // newlines or spaces. consumed is filled in only when both numbers were read.
    if (std::sscanf(head.c_str(), "P4 %d %d%n", &width, &height, &consumed) != 2) return false;
    rowsAt = static_cast<size_t>(consumed) + 1; // one whitespace byte ends the header
    const size_t stride = (static_cast<size_t>(width) + 7) / 8;
    // The sign and range tests come first, so the stride of a negative width is never used. For
    // 4960 by 7016 with the rows at 13, the file needs at least 13 + 620 * 7016 = 4349933 bytes.
    return width > 0 && height > 0 && width <= 65535 && height <= 65535 && rowsAt + stride * height <= size;
}

int pbmToGem(const Filter &filter, const char *inPath, const char *out) {
    const int fd = ::open(inPath, O_RDONLY | O_CLOEXEC);
    struct stat st;
    // The size is needed for the mapping, and mmap rejects a length of zero.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) return fail(std::string(inPath) + ": cannot read it");
    const auto size = static_cast<size_t>(st.st_size);
    // Mapped with its pages in place: no copy, no zeroed pages to fault in.
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return fail(std::string(inPath) + ": cannot map it");
    const auto *bytes = static_cast<const uint8_t *>(map);

    int width = 0, height = 0;
    size_t rowsAt = 0;
    if (!readPbmHeader(bytes, size, width, height, rowsAt)) return fail(std::string(inPath) + ": not a raw PBM");
    PbmIn in;
    in.rows = bytes + rowsAt;
    in.stride = (static_cast<size_t>(width) + 7) / 8;

    BitmapRecord bitmap{};
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = 1;
    bitmap.xResolution = 0; // a PBM has none: the filter's default
    bitmap.viewPerspective = TOP_FIRST;
    bitmap.hostData = &in;
    SaveRecord save = gemimg_fixtures::saveRecord(out, bitmap, 1, {prepareRows, getRow, releaseRows});
    // The filter pulls the rows through the three callbacks during this call, so the mapping, in
    // and bitmap must all stay in place until it returns.
    const int32_t saved = filter.save(&save);
    ::munmap(map, size);
    return saved == FLT_SUCCESS ? 0 : fail(std::string(out) + ": save failed with " + std::to_string(saved));
}

} // namespace

// Exits with 2 for a wrong number of arguments and 1 for any later failure.
int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MODULE IN.img OUT.pbm | MODULE IN.pbm OUT.img\n", argv[0]);
        return 2;
    }
    gemimg_fixtures::FilterEntryPoints filter;
    std::string error;
    if (!gemimg_fixtures::openFilterModule(argv[1], filter, error)) return fail(error);
    const std::string in = argv[2], out = argv[3];
    if (endsWith(in, ".img") && endsWith(out, ".pbm")) return gemToPbm(filter, argv[2], argv[3]);
    if (endsWith(in, ".pbm") && endsWith(out, ".img")) return pbmToGem(filter, argv[2], argv[3]);
    return fail("converts .img to .pbm or .pbm to .img");
}
