// The kernel library's file operations on POSIX: file descriptors. The open
// flags and modes of the Microsoft C run-time map to their POSIX kin; there is
// no text mode, every file is read and written as it stands.

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

// Wraps POSIX descriptors as 32-bit handles, with -1 as the failure result of open, seek, read and
// write. Opening, reading and writing first ask tavcore::callFails whether this call has to fail.
// The handle count rises on a successful open and drops on close, so each handle from tavOpen
// needs one tavClose.
int openFlags(int32_t flags) {
    int out = O_CLOEXEC;
    switch (flags & 0x3) {
    case TAV_O_WRONLY: out |= O_WRONLY; break;
    case TAV_O_RDWR: out |= O_RDWR; break;
    default: out |= O_RDONLY; break;
    }
    if (flags & TAV_O_APPEND) out |= O_APPEND;
    if (flags & TAV_O_CREAT) out |= O_CREAT;
    if (flags & TAV_O_TRUNC) out |= O_TRUNC;
    if (flags & TAV_O_EXCL) out |= O_EXCL;
    return out;
}

// Only the write bit matters; the process umask then trims these permissions for a new file.
mode_t openMode(int32_t mode) {
    return (mode & TAV_S_IWRITE) ? 0666 : 0444;
}

} // namespace

TAV_EXPORT int32_t tavOpen(const char *path, int32_t flags, int32_t mode) {
    if (tavcore::callFails(TAV_OP_OPEN) || path == nullptr) return -1;
    int fd;
    do {
        fd = ::open(path, openFlags(flags), openMode(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    // POSIX lets a directory be opened for reading, so it is turned away here, before the handle
    // is counted.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    tavcore::countHandle(1);
    return fd;
}

TAV_EXPORT void tavClose(int32_t handle) {
    if (handle < 0) return;
    // An interrupted close counts as closed and is not retried, since the number may already
    // belong to another file.
    if (::close(handle) == 0 || errno == EINTR)
        tavcore::countHandle(-1);
}

TAV_EXPORT int32_t tavSeek(int32_t handle, int32_t offset, int32_t origin) {
    const int whence = origin == TAV_SEEK_CUR ? SEEK_CUR : origin == TAV_SEEK_END ? SEEK_END : SEEK_SET;
    const off_t at = ::lseek(handle, offset, whence);
    return at < 0 || at > INT32_MAX ? -1 : static_cast<int32_t>(at);
}

TAV_EXPORT int32_t tavRead(int32_t handle, void *buf, int32_t count) {
    if (tavcore::callFails(TAV_OP_READ) || count < 0) return -1;
    ssize_t got;
    do {
        got = ::read(handle, buf, static_cast<size_t>(count));
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

TAV_EXPORT int32_t tavWrite(int32_t handle, const void *buf, int32_t count) {
    if (count < 0) return -1;
    size_t want = static_cast<size_t>(count);
    // A forced failure is a short write: 10 bytes become 5, and 1 becomes 0. Zero bytes cannot
    // fall short, hence the -1.
    if (tavcore::callFails(TAV_OP_WRITE)) {
        if (count == 0) return -1;
        want /= 2;
    }
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    // The system may take fewer bytes than offered, so the rest is offered again. An error ends
    // the loop and the bytes already written are returned, so callers must compare the result with
    // count.
    while (done < want) {
        const ssize_t put = ::write(handle, p + done, want - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<int32_t>(done);
}
