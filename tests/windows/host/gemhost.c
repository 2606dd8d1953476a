/*
 * gemhost: a host of its own for the filter DLL, as an integrator would write
 * one, knowing only the public headers. It loads gemimg-filter.dll with
 * LoadLibrary (the loader calls the filter's load hook), probes and loads
 * every file of a sample folder through it, turns the rows into RGB through
 * the palette the filter set, and compares each picture with the SHA-256 that
 * the folder's MANIFEST.tsv expects.
 *
 *   gemhost SAMPLE_FOLDER
 *
 * Exit status: 0 when every picture matches, 1 when one does not, 77 when the
 * folder has no manifest.
 */
#include <windows.h>

#include <bcrypt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gemimg/gemimg.h"
#include "tavcore/tavcore.h"

/* The main function takes fltInfo and fltLoad from the DLL and hands each manifest line that has
   an expected hash to check. There the file is probed through a handle the host opens and closes,
   then loaded by name, while takeRow appends RGB bytes to the Picture that travels in the bitmap's
   hostData. The finished buffer is hashed and compared as hex text. After the last file the
   kernel's live counters must be back at zero. */
typedef struct Picture {
    unsigned char *rgb;
    size_t size;
    size_t filled;
    int32_t rows;
} Picture;

/* The row callback: each pixel through the bitmap's palette. */
static int32_t takeRow(FileInfoRecord *info, BitmapRecord *bitmap, uint8_t *row, int32_t flags, int32_t index,
                       int32_t count, int32_t userData) {
    Picture *p = (Picture *)bitmap->hostData;
    const int bits = info->bitsPerPixel;
    int32_t x;
    (void)flags;
    (void)userData;
    /* Rows must arrive singly and in order from 0, because each one is appended at the fill
       position and its index is not used to place it. */
    if (index != p->rows || count != 1) return -100;
    /* Checked for the whole row before any pixel is stored, so the loop below needs no bounds
       test. */
    if (p->filled + (size_t)info->width * 3 > p->size) return -101;
    for (x = 0; x < info->width; ++x) {
        const size_t bit = (size_t)x * (size_t)bits;
        /* Pixels are packed from the high bit down. With 4 bits, x = 1 starts at bit 4, so byte 0
           is shifted by 8 - 4 - 4 = 0 and masked with 15, its low half. With 1 bit, x = 10 takes
           byte 1 shifted by 5. A pixel must lie within one byte, as it does for 1, 2, 4 or 8 bits. */
        const unsigned v = ((unsigned)row[bit / 8] >> (8 - bits - (int)(bit % 8))) & ((1u << bits) - 1);
        const PaletteEntry *e = &bitmap->palette[v];
        p->rgb[p->filled++] = e->red;
        p->rgb[p->filled++] = e->green;
        p->rgb[p->filled++] = e->blue;
    }
    ++p->rows;
    return FLT_SUCCESS;
}

/* Returns 1 with 64 lowercase digits and a terminator in hex, or 0 with hex untouched. The case
   matters because the caller compares with strcmp. */
static int sha256Hex(const unsigned char *data, size_t size, char hex[65]) {
    BCRYPT_ALG_HANDLE alg = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    UCHAR digest[32];
    int ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0));
    int i;
    ok = ok && BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0));
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, (PUCHAR)data, (ULONG)size, 0));
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    /* Both handles start as NULL, so this cleanup fits a failure at any step. The hash goes before
       the provider it was made from. */
    if (hash != NULL) BCryptDestroyHash(hash);
    if (alg != NULL) BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) return 0;
    for (i = 0; i < 32; ++i) sprintf(hex + 2 * i, "%02x", digest[i]);
    return 1;
}

typedef struct Filter {
    FltInfoFn info;
    FltLoadFn load;
} Filter;

/* Probes and loads one file; returns a message, or NULL when its picture
 * has the expected SHA-256. */
static const char *check(const Filter *filter, const char *path, int32_t planes, int32_t width, int32_t height,
                         const char *expected, char *detail, size_t detailSize) {
    FileInfoRecord info;
    BitmapRecord bitmap;
    ProbeRecord probe;
    LoadRecord load;
    Picture picture;
    char hex[65];
    int32_t handle, result;

    memset(&info, 0, sizeof info);
    /* Binary mode is needed: in text mode a Ctrl-Z byte would end the read and CR LF would shrink
       to LF. */
    handle = tavOpen(path, TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD);
    if (handle < 0) return "cannot open";
    probe.reserved0 = 0;
    probe.fileHandle = handle;
    probe.fileInfo = &info;
    result = filter->info(&probe);
    /* Closed before the result is looked at, so a failed probe leaves no handle behind. The load
       needs none, as it is given the file name. */
    tavClose(handle);
    if (result != FLT_SUCCESS) {
        snprintf(detail, detailSize, "fltInfo gave %d", (int)result);
        return detail;
    }
    /* The picture buffer is sized from the manifest while takeRow goes by the info record, so the
       two must agree before the load. */
    if (info.bitsPerPixel != planes || info.width != width || info.height != height) {
        snprintf(detail, detailSize, "fltInfo: %d x %d, %d bits", (int)info.width, (int)info.height,
                 (int)info.bitsPerPixel);
        return detail;
    }

    memset(&picture, 0, sizeof picture);
    picture.size = (size_t)width * (size_t)height * 3;
    /* An empty picture asks for one byte, because malloc(0) may return NULL and would then pass
       for lack of memory. */
    picture.rgb = (unsigned char *)malloc(picture.size ? picture.size : 1);
    if (picture.rgb == NULL) return "out of memory";
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = info.bitsPerPixel;
    bitmap.hostData = &picture;
    load.fileName = path;
    load.bitmap = &bitmap;
    load.rowCallback = takeRow;
    load.userData = 0;
    load.readBufferSize = 16384;
    load.fileInfo = &info;
    result = filter->load(&load);
    if (result != FLT_SUCCESS) {
        snprintf(detail, detailSize, "fltLoad gave %d after %d rows", (int)result, (int)picture.rows);
    } else if (picture.rows != height) {
        /* Too few rows are caught before hashing, which gives a clearer message than a wrong hash
           would. */
        snprintf(detail, detailSize, "%d rows", (int)picture.rows);
        result = 0;
    } else if (!sha256Hex(picture.rgb, picture.filled, hex)) {
        snprintf(detail, detailSize, "bcrypt failed");
        result = 0;
    } else if (strcmp(hex, expected) != 0) {
        snprintf(detail, detailSize, "picture %s", hex);
        result = 0;
    }
    free(picture.rgb);
    return result == FLT_SUCCESS ? NULL : detail;
}

/* The next tab-separated field of *line, cut off in place. */
static char *field(char **line) {
    char *start = *line;
    char *end;
    if (start == NULL) return NULL;
    /* Empty fields are kept, unlike with strtok: "a", tab, tab, "b" gives "a", "" and "b". A CR or
       LF ends the line, so the last column carries no line end, and each further call returns
       NULL. */
    end = strpbrk(start, "\t\r\n");
    if (end == NULL) {
        *line = NULL;
    } else {
        *line = *end == '\t' ? end + 1 : NULL;
        *end = '\0';
    }
    return start;
}

int main(int argc, char **argv) {
    char path[MAX_PATH * 2];
    char line[4096];
    char detail[160];
    FILE *manifest;
    HMODULE module;
    Filter filter;
    int files = 0, failures = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: gemhost SAMPLE_FOLDER\n");
        return 2;
    }
    snprintf(path, sizeof path, "%s/MANIFEST.tsv", argv[1]);
    manifest = fopen(path, "r");
    if (manifest == NULL) {
        fprintf(stderr, "gemhost: no %s\n", path);
        return 1;
    }
    module = LoadLibraryA("gemimg-filter.dll");
    if (module == NULL) {
        fprintf(stderr, "gemhost: cannot load gemimg-filter.dll (error %lu)\n", GetLastError());
        fclose(manifest);
        return 1;
    }
    /* The step through void (*)(void) is the usual way to convert a function pointer without a
       compiler warning about mismatched types. */
    filter.info = (FltInfoFn)(void (*)(void))GetProcAddress(module, "fltInfo");
    filter.load = (FltLoadFn)(void (*)(void))GetProcAddress(module, "fltLoad");
    if (filter.info == NULL || filter.load == NULL) {
        fprintf(stderr, "gemhost: gemimg-filter.dll lacks fltInfo or fltLoad\n");
        FreeLibrary(module);
        fclose(manifest);
        return 1;
    }

    if (fgets(line, sizeof line, manifest) == NULL) line[0] = '\0'; /* column names */
    while (fgets(line, sizeof line, manifest) != NULL) {
        char *rest = line;
        char *cols[9];
        const char *problem;
        int i;
        /* The columns point into line and hold only until the next fgets. Used are 0 for the file,
           5 to 7 for planes, width and height, and 8 for the hash. */
        for (i = 0; i < 9; ++i) cols[i] = field(&rest);
        /* Lines with fewer than nine fields, or with "-" for a hash, are passed over and not
           counted as files. */
        if (cols[8] == NULL || strcmp(cols[8], "-") == 0) continue;
        snprintf(path, sizeof path, "%s/%s", argv[1], cols[0]);
        problem = check(&filter, path, atoi(cols[5]), atoi(cols[6]), atoi(cols[7]), cols[8], detail, sizeof detail);
        ++files;
        if (problem != NULL) {
            ++failures;
            printf("FAIL %s: %s\n", cols[0], problem);
        }
    }
    fclose(manifest);
    FreeLibrary(module);

    printf("%d of %d samples decoded to their manifest pictures\n", files - failures, files);
    /* Read after the filter is freed, so anything it still held at unload shows up here. */
    if (tavLiveAllocations() != 0 || tavLiveHandles() != 0) {
        printf("FAIL: %d blocks and %d handles left\n", (int)tavLiveAllocations(), (int)tavLiveHandles());
        return 1;
    }
    /* A manifest that yields no file to check counts as a failure, so an empty run cannot pass. */
    return failures == 0 && files > 0 ? 0 : 1;
}
