/*
 * The records, result codes and services that a host toolkit and its format
 * filters share: the GEM filter (gemimg.h) and the kernel library
 * (tavcore/tavcore.h) both include this header. Plain C, fixed-width fields.
 *
 * Every record belongs to the host. A filter reads the fields its entry points
 * document and writes only those it documents as its output.
 */
#ifndef GEMIMG_HOST_ABI_H
#define GEMIMG_HOST_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 1 is success, everything else ends the call. Row callbacks
 * and host services speak the same codes. */
enum {
    FLT_SUCCESS = 1,
    FLT_ROW_OVERRUN = 0,        /* kept for hosts that name it: loads no longer return it, as a record
                                   that runs past the end of its plane is cut there */
    FLT_NO_MEMORY = -1,         /* a buffer could not be allocated */
    FLT_WRITE_INCOMPLETE = -5,  /* a write stored fewer bytes than it was given */
    FLT_HEADER_SHORT = -7,      /* the file holds fewer than the 16 bytes of a header */
    FLT_WRONG_FORMAT = -9,      /* not a GEM image this filter reads */
    FLT_OPEN_FAILED = -10,      /* the file cannot be opened for reading */
    FLT_CREATE_FAILED = -14,    /* the file cannot be created */
    FLT_BITS_UNSUPPORTED = -27, /* unsupported bitmap depth (load) or file depth (save) */
    FLT_FILE_TRUNCATED = -30,   /* the file ends, or a read fails, before the last row is complete */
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

/* Four bytes: blue, green, red, reserved (always 0). */
typedef struct PaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
} PaletteEntry;

#define FLT_COMPRESSION_SIZE 16

/* The description of an image file: filled by a filter's probe, read by its
 * load and handed to the row callback. */
typedef struct FileInfoRecord {
    int32_t formatId;     /* the filter's format; IMG_FORMAT_ID for GEM images */
    int32_t width;        /* pixels per row */
    int32_t height;       /* rows */
    int32_t bitsPerPixel; /* the depth of the rows a load delivers */
    int32_t sizeBytes;    /* the image as rows padded to 32 bits; saturates at INT32_MAX */
    char compression[FLT_COMPRESSION_SIZE]; /* the compression's name, NUL-terminated */
    int32_t xResolution;  /* dots per inch */
    int32_t yResolution;  /* dots per inch */
} FileInfoRecord;

/* The host bitmap that a load fills or a save reads. */
typedef struct BitmapRecord {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;    /* 1, 4, 8, 16, 24 or 32 */
    int32_t colorCount;      /* entries of palette in use */
    int32_t viewPerspective; /* TOP_FIRST or BOTTOM_FIRST */
    int32_t order;           /* host mode value, 0 or 1 */
    int32_t xResolution;     /* dots per inch */
    /* The host's own fields; filters never touch them. */
    int32_t yResolution;
    PaletteEntry palette[256]; /* written by the kernel's set-palette service */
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
    int32_t userData;         /* handed back to rowCallback */
    int32_t readBufferSize;   /* bytes of the input block, 1 or more */
    FileInfoRecord *fileInfo; /* as the probe filled it */
} LoadRecord;

/* Describes the rows the host's getRow delivers. Filters read only
 * `invert`: nonzero means every byte is complemented before encoding. */
typedef struct FltRowFormat {
    uint8_t invert;
    uint8_t reserved[3];
} FltRowFormat;

/* The row-conversion services a host provides for a save.
 *
 * prepareRows sets up delivery of the bitmap's rows at bitsPerPixel, rowCount
 * rows at a time, and stores rowState, rowBuffer and rowFormat; any result of
 * 1 or more is success. conversionSlot, arg1 and arg2 are the host's values
 * from the save record, passed through.
 * getRow fills rowBuffer with rowCount bitmap rows from rowIndex on, at the
 * prepared depth, and returns 1.
 * releaseRows undoes prepareRows; a filter calls it exactly once for every
 * prepareRows, also when that failed. */
typedef int32_t (*FltPrepareRows)(BitmapRecord *bitmap, int32_t *rowState, int32_t bitsPerPixel,
                                  int32_t *conversionSlot, uint8_t **rowBuffer, int32_t rowCount,
                                  int32_t arg1, int32_t arg2, const FltRowFormat **rowFormat);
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
    int32_t bitsPerPixel;   /* depth of the file to write */
    int32_t reserved0;
    int32_t conversionSlot; /* owned by the row-conversion services */
    int32_t conversionArg1;
    int32_t conversionArg2;
    int32_t reserved1[FLT_SAVE_HOST_FIELDS];
    FltPrepareRows prepareRows;
    FltReleaseRows releaseRows;
    FltGetRow getRow;
} SaveRecord;

#ifdef __cplusplus
}
#endif

#endif
