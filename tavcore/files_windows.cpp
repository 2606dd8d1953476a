// The kernel library's file operations on Windows: the low-level I/O of the
// Microsoft C run-time, whose open flags and permission modes the kernel's
// are. The translation mode is the run-time's own:
//   TAV_O_BINARY   the file is read and written as it stands (it wins when
//                  TAV_O_TEXT is given as well);
//   TAV_O_TEXT     a read takes CR LF as LF and ends at the first Ctrl-Z
//                  (0x1A), a write puts CR LF for every LF;
//   neither        the run-time's default mode, text unless the program set
//                  _fmode to binary.
// Handles are the run-time's file descriptors, opened not inheritable.

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "internal.h"

namespace {

int openFlags(int32_t flags) {
    int out = _O_NOINHERIT;
    switch (flags & 0x3) {
    case TAV_O_WRONLY: out |= _O_WRONLY; break;
    case TAV_O_RDWR: out |= _O_RDWR; break;
    default: out |= _O_RDONLY; break;
    }
    if (flags & TAV_O_APPEND) out |= _O_APPEND;
    if (flags & TAV_O_CREAT) out |= _O_CREAT;
    if (flags & TAV_O_TRUNC) out |= _O_TRUNC;
    if (flags & TAV_O_EXCL) out |= _O_EXCL;
    if (flags & TAV_O_BINARY)
        out |= _O_BINARY;
    else if (flags & TAV_O_TEXT)
        out |= _O_TEXT;
    return out;
}

// A created file is always readable; without TAV_S_IWRITE it is read-only.
int openMode(int32_t mode) {
    return (mode & TAV_S_IWRITE) ? _S_IREAD | _S_IWRITE : _S_IREAD;
}

} // namespace

TAV_EXPORT int32_t tavOpen(const char *path, int32_t flags, int32_t mode) {
    if (tavcore::callFails(TAV_OP_OPEN) || path == nullptr) return -1;
    const int fd = ::_open(path, openFlags(flags), openMode(mode));
    if (fd < 0) return -1;
    struct _stat64 st;
    if (::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR) {
        ::_close(fd);
        return -1;
    }
    tavcore::countHandle(1);
    return fd;
}

// A negative handle is refused here: the run-time may treat it as a fault
// of the program rather than an error to report.
TAV_EXPORT void tavClose(int32_t handle) {
    if (handle < 0) return;
    if (::_close(handle) == 0) tavcore::countHandle(-1);
}

TAV_EXPORT int32_t tavSeek(int32_t handle, int32_t offset, int32_t origin) {
    if (handle < 0) return -1;
    const int whence = origin == TAV_SEEK_CUR ? SEEK_CUR : origin == TAV_SEEK_END ? SEEK_END : SEEK_SET;
    const int64_t at = ::_lseeki64(handle, offset, whence);
    return at < 0 || at > INT32_MAX ? -1 : static_cast<int32_t>(at);
}

TAV_EXPORT int32_t tavRead(int32_t handle, void *buf, int32_t count) {
    if (tavcore::callFails(TAV_OP_READ) || count < 0 || handle < 0) return -1;
    const int got = ::_read(handle, buf, static_cast<unsigned>(count));
    return got < 0 ? -1 : got;
}

TAV_EXPORT int32_t tavWrite(int32_t handle, const void *buf, int32_t count) {
    if (count < 0) return -1;
    unsigned want = static_cast<unsigned>(count);
    if (tavcore::callFails(TAV_OP_WRITE)) {
        if (count == 0) return -1;
        want /= 2;
    }
    if (handle < 0) return -1;
    const auto *p = static_cast<const uint8_t *>(buf);
    unsigned done = 0;
    while (done < want) {
        // In text mode the count covers the bytes taken from buf, not the
        // CRs put before their LFs.
        const int put = ::_write(handle, p + done, want - done);
        if (put <= 0) break;
        done += static_cast<unsigned>(put);
    }
    return static_cast<int32_t>(done);
}
