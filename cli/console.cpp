/*
 * Sends the tool's text through a stdio stream whose write hook stores the first error in the
 * object's sink and refuses later writes. The stream holds a pointer to that sink, so the object
 * must stay where it is. finish() flushes before reading the stored error, since buffered text may
 * fail only then.
 */
#include "cli/console.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

void guardStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free number, which is normally fd itself because the lower ones
        // are already filled.
        const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

Console::Console() {
    cookie_io_functions_t functions{};
    functions.write = &Console::write;
    out_ = ::fopencookie(&sink_, "w", functions);
    if (out_ == nullptr) out_ = stdout; // no memory for a stream: plain stdout, unchecked
}

Console::~Console() {
    if (out_ != stdout) std::fclose(out_);
}

ssize_t Console::write(void *cookie, const char *data, size_t size) {
    auto &sink = *static_cast<Sink *>(cookie);
    if (sink.error != 0) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(sink.fd, data + done, size - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            sink.error = errno;
            // Bytes that did get out are still reported; the stored error fails the next call.
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(size);
}

int Console::finish() {
    if (std::fflush(out_) != 0 && sink_.error == 0) sink_.error = errno != 0 ? errno : EIO;
    if (std::ferror(out_) && sink_.error == 0) sink_.error = EIO;
    return sink_.error;
}

} // namespace cli
