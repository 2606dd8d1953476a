/*
 * tavcore: the toolkit's kernel library. Format filters do all their file
 * access, memory handling and palette setting through these eight operations.
 *
 * Open flags and permission modes use the values of the low-level open of the
 * Microsoft C run-time, which filters were written against; tavOpen maps them
 * to POSIX, and on Windows hands them to the run-time, whose text mode
 * (TAV_O_TEXT, or neither TAV_O_TEXT nor TAV_O_BINARY) reads CR LF as LF and
 * stops at Ctrl-Z. Handles are file descriptors (0 or more); a negative
 * handle means the open failed.
 *
 * Besides the operations, the library keeps counters and failure switches for
 * tests: the live allocation and handle counts, the bytes allocated now and at
 * their peak, and "make the Nth call of an operation fail".
 */
#ifndef TAVCORE_TAVCORE_H
#define TAVCORE_TAVCORE_H

#include <stdint.h>

#include "gemimg/host_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. */
#define TAV_O_RDONLY 0x0000
#define TAV_O_WRONLY 0x0001
#define TAV_O_RDWR 0x0002
#define TAV_O_APPEND 0x0008
#define TAV_O_CREAT 0x0100
#define TAV_O_TRUNC 0x0200
#define TAV_O_EXCL 0x0400
#define TAV_O_TEXT 0x4000
#define TAV_O_BINARY 0x8000

/* Permission modes for a created file; a file is always readable, S_IWRITE
 * makes it writable. The process umask applies. */
#define TAV_S_IWRITE 0x0080
#define TAV_S_IREAD 0x0100

#define TAV_SEEK_SET 0
#define TAV_SEEK_CUR 1
#define TAV_SEEK_END 2

int32_t tavOpen(const char *path, int32_t flags, int32_t mode);
void tavClose(int32_t handle);
int32_t tavSeek(int32_t handle, int32_t offset, int32_t origin);
/* Bytes placed in buf, at most count; 0 at the end of the file, -1 on error. */
int32_t tavRead(int32_t handle, void *buf, int32_t count);
/* Bytes written; anything other than count is a failure. */
int32_t tavWrite(int32_t handle, const void *buf, int32_t count);
/* A block of at least size bytes, or null. */
void *tavAlloc(int32_t size);
void tavFree(void *block);
/* Copies count entries (at most 256) into bitmap->palette. */
void tavSetPalette(BitmapRecord *bitmap, const PaletteEntry *entries, int32_t count);

/* ---- Test controls ------------------------------------------------------ */

typedef enum TavOperation {
    TAV_OP_OPEN = 0,
    TAV_OP_ALLOC = 1,
    TAV_OP_READ = 2,
    TAV_OP_WRITE = 3,
    TAV_OP_COUNT = 4
} TavOperation;

/* Makes the nth call of op from now fail (n >= 1); 0 switches it off. A failed
 * open returns -1, a failed allocation null, a failed read -1, and a failed
 * write stores only half of what it was given and returns that count (-1 for
 * a write of 0 bytes). Each switch fires once. */
void tavFailNth(TavOperation op, int64_t n);
/* Calls of op made since the last tavResetControls. */
int64_t tavCallCount(TavOperation op);
/* Switches every failure off, zeroes the call counts and the peak. */
void tavResetControls(void);

int64_t tavLiveAllocations(void);
int64_t tavLiveHandles(void);
int64_t tavLiveBytes(void);
/* Largest tavLiveBytes seen since the last tavResetControls. */
int64_t tavPeakBytes(void);
/* 1 when the size bytes from p all lie inside one live block of tavAlloc
 * (size 0: p lies inside one or at its end), else 0. */
int32_t tavInLiveBlock(const void *p, int64_t size);

#ifdef __cplusplus
}
#endif

#endif
