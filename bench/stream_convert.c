/* The least host a conversion through the filter needs, as the yardstick for
 * whole-command timings: the filter's cost plus what no host can avoid. Plain
 * C, so that starting it costs what starting a C program costs.
 *
 *   stream_convert MODULE IN.img OUT.pbm   rows go from the load callback
 *                                          straight into a large output buffer
 *   stream_convert MODULE IN.pbm OUT.img   the PBM is mapped, fltSave takes
 *                                          its rows from the mapping
 *
 * Only raw one-plane images; anything else is refused. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/filter_module.h"
#include "fixtures/save_record.h"
#include "gemimg/gemimg.h"
#include "tavcore/tavcore.h"

/* The length test has to come first because n - t is unsigned: for a name shorter than the tail it
   would wrap round to a huge offset. The comparison is case-sensitive, so "A.IMG" does not end
   with ".img". */
static int endsWith(const char *s, const char *tail) {
    const size_t n = strlen(s), t = strlen(tail);
    return n >= t && strcmp(s + n - t, tail) == 0;
}

/* Returns 1 so that a caller can print the message and produce its exit status in one return
   statement. */
static int fail(const char *name, const char *what) {
    fprintf(stderr, "stream_convert: %s: %s\n", name, what);
    return 1;
}

/* ---- GEM to PBM ---- */

enum { kOutputBuffer = 1 << 20 };

/* Output state that travels through the load as bitmap.hostData. putRow adds to it, and gemToPbm
   makes the last flush, since rows may still be waiting in the buffer when the load returns. */
typedef struct PbmOut {
    int fd;
    uint8_t *buffer; /* kOutputBuffer bytes, never zeroed: only written pages are touched */
    size_t fill;
    size_t rowBytes;
    /* Starts at 1 and is only ever cleared, so a failed flush early in the picture still shows at
       the end. */
    int ok;
} PbmOut;

static void flushOut(PbmOut *out) {
    /* A short write counts as a failure and its remainder is not retried. fill is reset either
       way, so putBytes has its room back even after a failed flush. */
    if (out->fill > 0 && write(out->fd, out->buffer, out->fill) != (ssize_t)out->fill) out->ok = 0;
    out->fill = 0;
}

/* n is at most a row, 8192 bytes. */
static void putBytes(PbmOut *out, const void *bytes, size_t n) {
    /* A row is not split between two flushes: with fill at 1048000 there are 576 bytes left, so a
       620-byte row first empties the buffer and then goes in at offset 0. */
    if (kOutputBuffer - out->fill < n) flushOut(out);
    memcpy(out->buffer + out->fill, bytes, n);
    out->fill += n;
}

/* Appends one row per call and ignores index, so the PBM comes out right only when rows arrive
   singly from the top down. A row that is merely buffered returns success; a failed write shows in
   the call that caused the flush. */
static int32_t putRow(FileInfoRecord *info, BitmapRecord *bitmap, uint8_t *row, int32_t flags, int32_t index,
                      int32_t count, int32_t user) {
    (void)info, (void)flags, (void)index, (void)count, (void)user;
    PbmOut *out = bitmap->hostData;
    putBytes(out, row, out->rowBytes);
    return out->ok ? FLT_SUCCESS : FLT_WRITE_INCOMPLETE;
}

static int gemToPbm(const GemimgFilterEntryPoints *filter, const char *in, const char *outName) {
    FileInfoRecord info;
    memset(&info, 0, sizeof info);
    const int32_t handle = tavOpen(in, TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD);
    ProbeRecord probe = {0, handle, &info};
    /* The filter is asked only when the open succeeded. Its answer in info supplies the size for
       the PBM header, the row length and the bitmap given to the load. */
    const int32_t probed = handle < 0 ? FLT_OPEN_FAILED : filter->info(&probe);
    tavClose(handle);
    if (probed != FLT_SUCCESS) return fail(in, "not a GEM image");
    if (info.bitsPerPixel != 1) return fail(in, "not a one-plane image");

    /* The buffer is allocated before the output is opened, so running out of memory leaves an
       existing output file untouched. The row length rounds up: 4960 pixels take 620 bytes, 4961
       take 621. */
    PbmOut pbm = {-1, malloc(kOutputBuffer), 0, ((size_t)info.width + 7) / 8, 1};
    if (pbm.buffer == NULL) return fail(outName, "out of memory");
    pbm.fd = open(outName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (pbm.fd < 0) {
        free(pbm.buffer);
        return fail(outName, "cannot create it");
    }
    /* Two ints of at most 11 characters, five fixed characters and the terminator come to 28, so
       the text always fits. */
    char head[32];
    const int headBytes = snprintf(head, sizeof head, "P4\n%d %d\n", (int)info.width, (int)info.height);
    putBytes(&pbm, head, (size_t)headBytes);

    BitmapRecord bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = 1;
    bitmap.hostData = &pbm;
    LoadRecord load = {in, &bitmap, putRow, 0, 65536, &info};
    const int32_t loaded = filter->load(&load);
    /* The flush needs both the descriptor and the buffer, so it precedes close and free. The
       result of close is kept because some file systems report a write error only there. */
    flushOut(&pbm);
    const int closed = close(pbm.fd) == 0;
    free(pbm.buffer);
    if (loaded != FLT_SUCCESS) return fail(in, "load failed");
    return pbm.ok && closed ? 0 : fail(outName, "write failed");
}

/* ---- PBM to GEM ---- */

typedef struct PbmIn {
    /* Borrowed from the mapping, so valid only until pbmToGem unmaps it. */
    const uint8_t *rows;
    size_t stride;
    uint8_t *rowBuffer;
    FltRowFormat format;
} PbmIn;

static int32_t prepareRows(BitmapRecord *bitmap, int32_t *rowState, int32_t bitsPerPixel, int32_t *conversionSlot,
                           uint8_t **rowBuffer, int32_t rowCount, int32_t arg1, int32_t arg2,
                           const FltRowFormat **rowFormat) {
    (void)bitsPerPixel, (void)conversionSlot, (void)rowCount, (void)arg1, (void)arg2;
    PbmIn *in = bitmap->hostData;
    /* malloc(0) may return NULL, which would pass for a lack of memory; asking for at least one
       byte keeps NULL meaning failure. */
    in->rowBuffer = malloc(in->stride ? in->stride : 1);
    if (in->rowBuffer == NULL) return FLT_NO_MEMORY;
    *rowState = 1;
    *rowBuffer = in->rowBuffer;
    *rowFormat = &in->format;
    return FLT_SUCCESS;
}

static int32_t getRow(BitmapRecord *bitmap, int32_t rowState, uint8_t *rowBuffer, int32_t rowIndex, int32_t rowCount,
                      int32_t conversionSlot, int32_t arg1, int32_t arg2, const FltRowFormat *rowFormat) {
    (void)rowState, (void)rowCount, (void)conversionSlot, (void)arg1, (void)arg2, (void)rowFormat;
    const PbmIn *in = bitmap->hostData;
    /* Rows lie one after another without gaps: with a stride of 620, row 2 starts 1240 bytes in. */
    memcpy(rowBuffer, in->rows + (size_t)rowIndex * in->stride, in->stride);
    return FLT_SUCCESS;
}

static int32_t releaseRows(BitmapRecord *bitmap, int32_t *rowState, int32_t *conversionSlot, uint8_t **rowBuffer,
                           const FltRowFormat **rowFormat) {
    (void)conversionSlot, (void)rowFormat;
    PbmIn *in = bitmap->hostData;
    free(in->rowBuffer);
    /* Cleared so that a second release would free NULL, which does nothing. */
    in->rowBuffer = NULL;
    *rowState = 0;
    *rowBuffer = NULL;
    return FLT_SUCCESS;
}

/* Width, height and the offset of the rows of a raw PBM without comments. */
static int readPbmHeader(const uint8_t *p, size_t size, int *width, int *height, size_t *rowsAt) {
    /* sscanf needs a terminated string and the mapping has no terminator, so at most 64 bytes are
       copied and closed with a zero. */
    char head[65];
    const size_t n = size < 64 ? size : 64;
    memcpy(head, p, n);
    head[n] = '\0';
    int consumed = 0;
    /* %n is not counted in the result, hence 2. For "P4\n4960 7016\n" consumed is 12 and the rows
       start at 13. A comment line stops the number conversion, so such a file is refused. */
    if (sscanf(head, "P4 %d %d%n", width, height, &consumed) != 2) return 0;
    *rowsAt = (size_t)consumed + 1; /* one whitespace byte ends the header */
    const size_t stride = ((size_t)*width + 7) / 8;
    /* The range tests run before the size test, which keeps the product within 8192 * 65535. A
       file cut short is refused, while extra bytes after the last row are accepted. */
    return *width > 0 && *height > 0 && *width <= 65535 && *height <= 65535 &&
           *rowsAt + stride * (size_t)*height <= size;
}

static int pbmToGem(const GemimgFilterEntryPoints *filter, const char *inPath, const char *out) {
    const int fd = open(inPath, O_RDONLY | O_CLOEXEC);
    struct stat st;
    /* An empty file is refused here because mmap does not accept a length of zero. */
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) return fail(inPath, "cannot read it");
    const size_t size = (size_t)st.st_size;
    /* Mapped with its pages in place: no copy, no zeroed pages to fault in. */
    void *map = mmap(NULL, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return fail(inPath, "cannot map it");

    int width = 0, height = 0;
    size_t rowsAt = 0;
    if (!readPbmHeader(map, size, &width, &height, &rowsAt)) {
        munmap(map, size);
        return fail(inPath, "not a raw PBM");
    }
    PbmIn in;
    memset(&in, 0, sizeof in);
    in.rows = (const uint8_t *)map + rowsAt;
    in.stride = ((size_t)width + 7) / 8;

    BitmapRecord bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = 1;
    bitmap.xResolution = 0; /* a PBM has none: the filter's default */
    bitmap.viewPerspective = TOP_FIRST;
    bitmap.hostData = &in;
    SaveRecord save = gemimg_fixtures_save_record(out, &bitmap, 1, prepareRows, getRow, releaseRows);
    /* The row callbacks read from the mapping during this call, so the unmapping has to wait until
       it returns. */
    const int32_t saved = filter->save(&save);
    munmap(map, size);
    return saved == FLT_SUCCESS ? 0 : fail(out, "save failed");
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODULE IN.img OUT.pbm | MODULE IN.pbm OUT.img\n", argv[0]);
        return 2;
    }
    GemimgFilterEntryPoints filter;
    char error[512];
    if (!gemimg_fixtures_open_filter(argv[1], &filter, error, sizeof error)) {
        fprintf(stderr, "stream_convert: %s\n", error);
        return 1;
    }
    /* The two suffixes alone choose the direction, and both must match; the contents are checked
       later by the chosen conversion. */
    if (endsWith(argv[2], ".img") && endsWith(argv[3], ".pbm")) return gemToPbm(&filter, argv[2], argv[3]);
    if (endsWith(argv[2], ".pbm") && endsWith(argv[3], ".img")) return pbmToGem(&filter, argv[2], argv[3]);
    fprintf(stderr, "stream_convert: converts .img to .pbm or .pbm to .img\n");
    return 1;
}
