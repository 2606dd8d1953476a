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
 * Header. Big-endian 16-bit words: version (1, or 2 read alike), header
 * length in words, planes, pattern length in bytes, pixel width and pixel
 * height in microns, image width in pixels, image height in rows; scan-line
 * data starts at byte 2 * header length. The kinds read, each by its own
 * rule:
 *   plain       8 or 9 words, 1, 2, 4 or 8 planes
 *   plain grey  9 words, 4 planes, ninth word 1: 16 grey levels
 *   Ventura     9 words, 1 plane, pattern length 3, ninth word 3: true colour
 *   XIMG        "XIMG" at byte 16, colour model 0 at byte 20; with
 *               2^planes palette entries of three words (red, green, blue,
 *               0..1000) for 1, 2, 4 and 8 planes (11 + 3 * 2^planes
 *               words), or 11 words and no palette for 8 planes (greys,
 *               255 - v) and for 16, 24 and 32 planes of true colour
 *   HyperPaint  25 words, 1, 2 or 4 planes, word 8 = 0x0080, then 16 Atari
 *               ST palette words 0x0RGB
 *   STTT        27 words, 4 planes, "STTT" at byte 16, word 10 = 16, then
 *               16 ST palette words
 *   TIMG        version 3, 14 words, 15 planes, "TIMG" at byte 16, then the
 *               words 3, 5, 5, 5: true colour
 *
 * Scan lines. Each image row is one scan line. Palette images hold their
 * planes one after another, every plane (width + 7) / 8 bytes, leftmost pixel
 * in the most significant bit, plane p giving bit p of the pixel value. A
 * plane is a sequence of records; a record that would run past the end of
 * its plane is cut there, and the next record starts the next plane.
 *
 *   00 00 FF n  line repeat: at the start of a line, the line that follows is
 *               used n times in total (0 and 1 mean once). Anywhere else, or
 *               with a third byte other than FF, the four bytes are ignored.
 *   00 k p...   pattern run: the pattern-length bytes p..., k times (k >= 1).
 *   80 n b...   literal run: the n bytes b... as they stand (n may be 0).
 *   01..7F      solid run: that many bytes of 00.
 *   81..FF      solid run: (c - 0x80) bytes of FF.
 *
 * True colour. 16 planes: one big-endian RGB565 word a pixel, a line of 2
 * bytes for each pixel of the width rounded up to 8; 24 planes: red, green,
 * blue bytes, a line of 3 bytes for each pixel of the width rounded up to 16
 * or, in the files of other writers, to 8, which the header does not tell.
 * The records of the first lines do: a length is rejected at the first
 * record that crosses one of its line ends, they are watched until one is
 * rejected or each length still standing has 8 whole lines (or all its
 * rows), and where both stand the width rounded up to 16 is taken. Where
 * the file ends first, a length still standing is taken, the one with all
 * its rows if only one has them, else 16. 32 planes: 0, red, green, blue.
 * Ventura: blue, green, red, with solid and literal runs counting pixels.
 * TIMG: 15 planes, red in planes 0-4, green 5-9, blue 10-14, lowest bit
 * first; its records run on into the next plane and line, a literal of 0
 * bytes is 256 bytes, and 00 00 n (n not FF) keeps the next n + 1 bytes of
 * the line above. 5- and 6-bit channels are widened by repeating their top
 * bits.
 *
 * Colours. One plane: a set bit is black, a clear bit white. Two planes
 * without a palette: white, red, green, black. Four planes without one: the
 * 16 GEM colours, 0 white, 15 black. Eight planes under a plain
 * header: 256 greys, value v at 255 minus v with its bits mirrored, all
 * planes set black; this filter's table, which its hosts rely on. (The codec,
 * gemimg/codec.h, draws these files with the Atari 256-colour default
 * palette instead: every real one is a screenshot of such a screen mode.)
 * Eight planes under an XIMG header of 11 words, no palette entries: greys,
 * 255 - v. ST palette words have 3 bits a channel widened
 * as v * 255 / 7 (rounded), or, when a word of the palette has a bit of
 * 0x888 set, the STE's 4 bits (0x8 the lowest) widened as v * 17.
 *
 * Depths. Rows reach the host at 1 bit per pixel for 1 plane, 4 for 2 and 4
 * planes (with 2^planes palette entries), 8 for 8 planes, and 24 for true
 * colour: blue, green, red, like the palette entries, with no palette.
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
 * probe->fileInfo: IMG_FORMAT_ID, width, height, bitsPerPixel (1, 4, 8 or
 * 24), sizeBytes, the resolutions and the compression name "Run Length". It
 * returns 1, FLT_HEADER_SHORT or FLT_WRONG_FORMAT, and leaves the record
 * alone when it refuses the file.
 *
 * fltLoad opens load->fileName, gives load->bitmap the image's palette
 * (colorCount and the set-palette service; none for true colour), sets its
 * viewPerspective to TOP_FIRST, and calls load->rowCallback once per row,
 * top row first, with the row at fileInfo->bitsPerPixel. It works from the
 * fileInfo that fltInfo filled for the file (a header of another depth is
 * FLT_WRONG_FORMAT), and allocates readBufferSize + 2 * (4 * max(file width,
 * bitmap width) + 16) bytes through the kernel, nothing else; the line buffer
 * of a narrow 24-plane image is 3 * (width rounded up to 16) bytes when that
 * is more, and a 24-plane image whose line may be rounded to 16 or to 8
 * pixels (the two lengths differ) also holds the decoded bytes of its first
 * lines until its records decide which: min(8, height) lines of 3 * (width
 * rounded up to 16) bytes, 1.5 MB at 65,535 pixels. The file is read once.
 * It never returns FLT_ROW_OVERRUN.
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
