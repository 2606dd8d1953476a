/*
 * gemimg: a format filter for GEM raster images (.img).
 *
 * This is the whole public surface of the filter module libgemimg.so: the
 * records a host fills and passes in, the result codes, the row callback and
 * the row-conversion services a host provides, and the four exported entry
 * points. It is plain C and can be included from C and C++.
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

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 1 is success, everything else ends the call. Row callbacks
 * and host services speak the same codes. */
enum {
    FLT_SUCCESS = 1,
    FLT_ROW_OVERRUN = 0,        /* a scan line's records hold more bytes than the line */
    FLT_NO_MEMORY = -1,         /* a buffer could not be allocated */
    FLT_WRITE_INCOMPLETE = -5,  /* a write stored fewer bytes than it was given */
    FLT_HEADER_SHORT = -7,      /* fewer than the 16 bytes of a header in the file */
    FLT_WRONG_FORMAT = -9,      /* not a GEM image this filter reads */
    FLT_OPEN_FAILED = -10,      /* the file cannot be opened for reading */
    FLT_CREATE_FAILED = -14,    /* the file cannot be created */
    FLT_BITS_UNSUPPORTED = -27, /* unsupported bitmap depth (load) or file depth (save) */
    FLT_FILE_TRUNCATED = -30,   /* the file ends before the last row is complete */
    FLT_INVALID_REQUEST = -31,  /* a record is unusable: a null pointer or readBufferSize < 1 */
    FLT_SIZE_UNSUPPORTED = -32  /* save: width or height outside 0..65535 */
};

#define IMG_FORMAT_ID 52
#define TOP_FIRST 1    /* bitmap row 0 is the top of the image */
#define BOTTOM_FIRST 4 /* bitmap row 0 is the bottom of the image */

/* Row flags handed to the row callback. */
#define FLT_ROW_DATA 0x1
#define FLT_ROW_PACKED 0x2
#define FLT_ROW_FIRST 0x4
#define FLT_ROW_LAST 0x8

/* Notifications for fltNotify, with the values of the platform loader this
 * interface comes from. */
#define FLT_NOTIFY_PROCESS_DETACH 0
#define FLT_NOTIFY_PROCESS_ATTACH 1
#define FLT_NOTIFY_THREAD_ATTACH 2
#define FLT_NOTIFY_THREAD_DETACH 3

/* Four bytes: blue, green, red, reserved (always 0). */
typedef struct PaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
} PaletteEntry;

#define FLT_COMPRESSION_SIZE 16

typedef struct FileInfoRecord {
    int32_t formatId;     /* IMG_FORMAT_ID */
    int32_t width;        /* pixels per row */
    int32_t height;       /* rows */
    int32_t bitsPerPixel; /* 1, 4 or 8: the depth of the rows a load delivers */
    int32_t sizeBytes;    /* image as rows padded to 32 bits; saturates at INT32_MAX */
    char compression[FLT_COMPRESSION_SIZE]; /* "Run Length" */
    int32_t xResolution;  /* dots per inch */
    int32_t yResolution;  /* dots per inch */
} FileInfoRecord;

typedef struct BitmapRecord {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;    /* a load accepts 1, 4, 8, 16, 24, 32 */
    int32_t colorCount;      /* entries of palette in use */
    int32_t viewPerspective; /* TOP_FIRST or BOTTOM_FIRST */
    int32_t order;           /* host mode value, 0 or 1 */
    int32_t xResolution;     /* dots per inch */
    /* The host's own fields; the filter never touches them. */
    int32_t yResolution;
    PaletteEntry palette[256]; /* filled by the kernel's set-palette service */
    void *hostData;
} BitmapRecord;

typedef struct ProbeRecord {
    int32_t reserved0;
    int32_t fileHandle;       /* opened by the host; sought and read, never closed */
    FileInfoRecord *fileInfo; /* filled on success, untouched on failure */
} ProbeRecord;

/* Called once per delivered row, in row order, on the caller's thread. `row`
 * holds the row at fileInfo->bitsPerPixel bits per pixel. Return 1 to go on;
 * anything else ends the load with that value. */
typedef int32_t (*FltRowCallback)(FileInfoRecord *fileInfo, BitmapRecord *bitmap,
                                  uint8_t *row, int32_t flags, int32_t rowIndex,
                                  int32_t rowCount, int32_t userData);

typedef struct LoadRecord {
    const char *fileName;
    BitmapRecord *bitmap;
    FltRowCallback rowCallback;
    int32_t userData;       /* handed back to rowCallback */
    int32_t readBufferSize; /* bytes of the input block, 1 or more */
    FileInfoRecord *fileInfo; /* as fltInfo filled it */
} LoadRecord;

/* Describes the rows the host's getRow delivers. The filter reads only
 * `invert`: nonzero means every byte is complemented before encoding. */
typedef struct FltRowFormat {
    uint8_t invert;
    uint8_t reserved[3];
} FltRowFormat;

/* Row-conversion services a host provides for fltSave. prepareRows succeeds
 * with any result of 1 or more and stores rowState, rowBuffer and rowFormat.
 * getRow fills the first (width + 7) / 8 bytes of rowBuffer with bitmap row
 * rowIndex at 1 bit per pixel and returns 1. releaseRows undoes prepareRows;
 * it is called exactly once for every prepareRows, also when that failed. */
typedef int32_t (*FltPrepareRows)(BitmapRecord *bitmap, int32_t *rowState, int32_t one,
                                  int32_t *conversionSlot, uint8_t **rowBuffer,
                                  int32_t one2, int32_t arg1, int32_t arg2,
                                  const FltRowFormat **rowFormat);
typedef int32_t (*FltGetRow)(BitmapRecord *bitmap, int32_t rowState, uint8_t *rowBuffer,
                             int32_t rowIndex, int32_t rowCount, int32_t conversionSlot,
                             int32_t arg1, int32_t arg2, const FltRowFormat *rowFormat);
typedef int32_t (*FltReleaseRows)(BitmapRecord *bitmap, int32_t *rowState,
                                  int32_t *conversionSlot, uint8_t **rowBuffer,
                                  const FltRowFormat **rowFormat);

#define FLT_SAVE_HOST_FIELDS 8

typedef struct SaveRecord {
    const char *fileName;
    BitmapRecord *bitmap;
    int32_t bitsPerPixel;   /* depth of the file; only 1 */
    int32_t reserved0;
    int32_t conversionSlot; /* owned by the row-conversion services */
    int32_t conversionArg1;
    int32_t conversionArg2;
    int32_t reserved1[FLT_SAVE_HOST_FIELDS];
    FltPrepareRows prepareRows;
    FltReleaseRows releaseRows;
    FltGetRow getRow;
} SaveRecord;

/* The entry points, exported with C linkage; a host looks them up by name.
 *
 * fltNotify is the module's load hook. A host calls it with
 * FLT_NOTIFY_PROCESS_ATTACH right after loading the module and with
 * FLT_NOTIFY_PROCESS_DETACH right before unloading it (and may pass the thread
 * notifications); it does no work and returns 1 for every notification. */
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
