/*
 * Opens one input and gives out its bytes from a single descriptor: as a peek at the start, a
 * stdio stream, a read callback or one block of memory. Bytes that peek() takes from a pipe are
 * kept, and read() gives them out again before it asks the descriptor for more. The stream and
 * readWhole() both go through read(), so the byte count and the last error are kept in one place.
 * The order is open(), then peek() if wanted, then a single way of reading.
 */
#include "cli/input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/output_file.h"

namespace cli {
namespace {


constexpr size_t kStreamBuffer = size_t{64} << 10;

// A stdio stream's reads through InputFile::read.
ssize_t readForStream(void *cookie, char *dest, size_t length) {
    size_t got = 0;
    if (InputFile::read(cookie, dest, length, &got) != 0) {
        // stdio learns the reason from errno, so the one read() kept is put back for whoever finds
        // the stream in error.
        errno = static_cast<InputFile *>(cookie)->readError();
        return -1;
    }
    return static_cast<ssize_t>(got);
}

} // namespace

InputFile::~InputFile() {
    // Closed before the descriptor; buffer_, which the stream may still use, is a member and is
    // freed only after this body has run.
    if (stream_ != nullptr) std::fclose(stream_); // the stream's own, over read()
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

Status InputFile::open(const std::string &path, bool regularOnly) {
    name_ = path;
    if (path == kStandardStream) {
        fd_ = STDIN_FILENO;
    } else {
        // Without O_NONBLOCK, opening a named pipe waits for its writer.
        const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (regularOnly ? O_NONBLOCK : 0);
        fd_ = ::open(path.c_str(), flags);
        if (fd_ < 0) {
            const int e = errno;
            if (e == ENOENT) return Status::failure(Error::open, path, "no such file");
            return Status::failure(Error::open, path, std::string("cannot open it: ") + std::strerror(e));
        }
        // Set only for a descriptor opened here: standard input is not closed at the end, and
        // startOffset() asks where it stands instead of taking 0.
        ownsFd_ = true;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Status::failure(Error::open, path, std::string("cannot open it: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return Status::failure(Error::open, path, "is a directory, not a file");
    regular_ = S_ISREG(st.st_mode);
    if (regular_) openedSize_ = st.st_size;
    if (regularOnly && !regular_)
        return Status::failure(Error::open, path, "not a regular file (converting many files reads regular files only)");
    if (regular_ && st.st_size == 0) return Status::failure(Error::open, path, "is empty");
    // O_NONBLOCK stays: a regular file's reads do not heed it.
    return Status::success();
}

Status InputFile::peek(size_t want, bool (*enough)(const uint8_t *, size_t), std::vector<uint8_t> &bytes) {
    bytes.assign(want, 0);
    size_t got = 0;
    if (regular_) {
        // A file is read where it stands, and stays there.
        const off_t at = startOffset();
        // Asks for no more than the file holds: 4096 wanted of a 100-byte file opened here makes
        // want 100.
        if (at >= 0 && openedSize_ >= at) want = std::min(want, static_cast<size_t>(openedSize_ - at));
        bytes.resize(want);
        while (at >= 0 && got < want) {
            const ssize_t n = ::pread(fd_, bytes.data() + got, want - got, at + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return readFailure(errno);
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        return Status::success();
    }
    // A pipe gives its bytes once: they are kept for the readers.
    while (got < want && !(got > 0 && enough(bytes.data(), got))) {
        const ssize_t n = ::read(fd_, bytes.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return readFailure(errno);
        if (n == 0) {
            // Tells read() not to ask the descriptor again once the kept bytes are gone; a
            // terminal could wait for more input after its end.
            ended_ = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    peeked_ = bytes;
    peekedAt_ = 0;
    return Status::success();
}

off_t InputFile::startOffset() const { return ownsFd_ ? 0 : ::lseek(fd_, 0, SEEK_CUR); }

std::FILE *InputFile::stream() {
    if (stream_ != nullptr) return stream_;
    // Through read(): what peek() kept comes first, and the bytes are
    // counted.
    std::FILE *f = ::fopencookie(this, "rb", cookie_io_functions_t{readForStream, nullptr, nullptr, nullptr});
    if (f == nullptr) return nullptr;
    buffer_.reset(new (std::nothrow) char[kStreamBuffer]);
    if (buffer_) std::setvbuf(f, buffer_.get(), _IOFBF, kStreamBuffer);
    stream_ = f;
    return stream_;
}

int InputFile::read(void *user, void *dest, size_t length, size_t *got) {
    auto &in = *static_cast<InputFile *>(user);
    *got = 0;
    // A call that meets kept bytes gives only those: with 8 left and a length of 100, *got is 8,
    // and the next call goes to the descriptor.
    if (in.peekedAt_ < in.peeked_.size()) {
        const size_t n = std::min(length, in.peeked_.size() - in.peekedAt_);
        std::memcpy(dest, in.peeked_.data() + in.peekedAt_, n);
        in.peekedAt_ += n;
        in.bytesRead_ += n;
        *got = n;
        return 0;
    }
    if (in.ended_) return 0;
    for (;;) {
        const ssize_t n = ::read(in.fd_, dest, length);
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            in.bytesRead_ += static_cast<uint64_t>(n);
            return 0;
        }
        if (errno == EINTR) continue;
        in.readError_ = errno;
        return -1;
    }
}

int InputFile::readWhole(const uint8_t *&data, size_t &size) {
    // Once anything has been read, a block taken from here would miss the start, so 0 leaves the
    // input to the stream.
    if (!regular_ || stream_ != nullptr || bytesRead_ != 0 || whole_) return 0;
    const off_t at = startOffset();
    off_t end = openedSize_;
    if (!ownsFd_) { // standard input: the size as it is now
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return 0;
        end = st.st_size;
    }
    if (at < 0 || end <= at) return 0;
    const auto bytes = static_cast<uint64_t>(end - at);
    if (bytes > kWholeFileLimit) return 0;
    whole_.reset(new (std::nothrow) uint8_t[bytes]);
    if (!whole_) return 0;
    size_t got = 0;
    while (got < bytes) {
        size_t n = 0;
        // Stops at the size measured above, so what is added to the file meanwhile is not read.
        if (read(this, whole_.get() + got, static_cast<size_t>(bytes) - got, &n) != 0) return -1;
        if (n == 0) break; // the file shrank: what it holds now
        got += n;
    }
    data = whole_.get();
    size = got;
    return 1;
}

Status InputFile::readFailure(int error) const {
    // An error of 0 would read as success, so EIO stands in.
    return Status::failure(Error::open, name_, std::string("cannot read it: ") + std::strerror(error ? error : EIO));
}

} // namespace cli
