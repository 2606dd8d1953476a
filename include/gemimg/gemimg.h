/*
 * gemimg: a format filter for GEM raster images (.img).
 *
 * The entry points of the filter module libgemimg-filter.so, which a host
 * toolkit loads at run time. The records, result codes, row callback and
 * row-conversion services they use are in gemimg/host_abi.h. Plain C, for C
 * and C++. Programs that want to decode or encode GEM images themselves link
 * the codec library instead: gemimg/codec.h.
 *
 * The GEM IMG format, as this filter reads and writes it:
 *
 * Header. Big-endian 16-bit words: version (1), header length in words,
 * planes (1, 4 or 8), pattern length in bytes, pixel width and pixel height in
 * microns, image width in pixels, image height in rows. Plain headers are 8
 * (or 9) words. An XIMG header follows the 8 words with the signature "XIMG",
 * a colour-model word (0 = RGB) and 2^planes palette entries of three words
 * (red, green, blue, 0..1000); it is 11 + 3 * 2^planes words long. Scan-line
 * data starts at byte 2 * header length.
 *
 * Scan lines. Each image row is one scan line holding its planes one after
 * another; every plane holds (width + 7) / 8 bytes, leftmost pixel in the most
 * significant bit, and plane p gives bit p of the pixel value. A scan line is
 * a sequence of records; no record crosses into the next line.
 *
 *   00 00 FF n  line repeat: at the start of a line, the line that follows is
 *               used n times in total (0 and 1 mean once). Anywhere else, or
 *               with a third byte other than FF, the four bytes are ignored.
 *   00 k p...   pattern run: the pattern-length bytes p..., k times (k >= 1).
 *   80 n b...   literal run: the n bytes b... as they stand (n may be 0).
 *   01..7F      solid run: that many bytes of 00.
 *   81..FF      solid run: (c - 0x80) bytes of FF.
 *
 * Colours. One plane: a set bit is black, a clear bit white. Four planes
 * without an XIMG palette: the 16 GEM colours, 0 white, 15 black. Eight planes
 * without one: 256 greys, all planes set is black.
 */
#ifndef GEMIMG_GEMIMG_H
#define GEMIMG_GEMIMG_H

#include <stdint.h>

#include "gemimg/host_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Notifications for fltNotify, with the values of the platform loader this
 * interface comes from. */
#define FLT_NOTIFY_PROCESS_DETACH 0
#define FLT_NOTIFY_PROCESS_ATTACH 1
#define FLT_NOTIFY_THREAD_ATTACH 2
#define FLT_NOTIFY_THREAD_DETACH 3

/* The entry points, exported with C linkage; a host looks them up by name.
 *
 * fltNotify is the module's load hook. A host calls it with
 * FLT_NOTIFY_PROCESS_ATTACH right after loading the module and with
 * FLT_NOTIFY_PROCESS_DETACH right before unloading it (and may pass the thread
 * notifications); it does no work and returns 1 for every notification.
 *
 * fltInfo reads the header of the file open at probe->fileHandle (from
 * offset 0; the handle stays open) and, for a GEM image it reads, fills
 * probe->fileInfo: IMG_FORMAT_ID, width, height, bitsPerPixel, sizeBytes, the
 * resolutions and the compression name "Run Length". It returns 1,
 * FLT_HEADER_SHORT or FLT_WRONG_FORMAT, and leaves the record alone when it
 * refuses the file.
 *
 * fltLoad opens load->fileName, gives load->bitmap the image's palette
 * (colorCount and the set-palette service), sets its viewPerspective to
 * TOP_FIRST, and calls load->rowCallback once per row, top row first, with
 * the row at fileInfo->bitsPerPixel. It works from the fileInfo that fltInfo
 * filled for the file, and allocates readBufferSize + 2 * (4 * max(file
 * width, bitmap width) + 16) bytes through the kernel, nothing else.
 *
 * fltSave writes save->bitmap to a new file save->fileName at
 * save->bitsPerPixel, its rows fetched through the host's row-conversion
 * services in the save record: prepareRows is asked for rows at that depth
 * (its bitsPerPixel argument), and getRow then delivers each row at it,
 * (width * bitsPerPixel + 7) / 8 bytes of packed indexes, the leftmost pixel
 * in the high bits. Rows go into the file top row first whatever the
 * bitmap's viewPerspective.
 *   1   a one-plane image with a plain 8-word header, a set bit black; the
 *       file's bytes are those this filter has always written.
 *   4, 8  an XIMG image of 4 or 8 planes whose palette is the bitmap's:
 *       entries 0 to colorCount - 1 of bitmap->palette (colorCount is
 *       clamped to 0..2^bitsPerPixel), the remaining entries black. Each plane
 *       of each row is coded in its shortest records, and equal rows go
 *       behind a line repeat where that is shorter.
 * A nonzero invert in the row format complements every delivered byte
 * before it is coded (at 4 and 8 bits: index i becomes 2^bitsPerPixel - 1 - i,
 * the palette unchanged). Any other depth returns FLT_BITS_UNSUPPORTED
 * before a service is called. */
int32_t fltNotify(void *module, uint32_t reason, void *reserved);
int32_t fltInfo(ProbeRecord *probe);
int32_t fltLoad(LoadRecord *load);
int32_t fltSave(SaveRecord *save);

typedef int32_t (*FltNotifyFn)(void *, uint32_t, void *);
typedef int32_t (*FltInfoFn)(ProbeRecord *);
typedef int32_t (*FltLoadFn)(LoadRecord *);
typedef int32_t (*FltSaveFn)(SaveRecord *);

#ifdef __cplusplus
}
#endif

#endif
