#include "cli/input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/output_file.h"

namespace cli {
namespace {


constexpr size_t kStreamBuffer = size_t{64} << 10;

} // namespace

InputFile::~InputFile() {
    if (mapped_ != nullptr) ::munmap(mapped_, mappedBytes_);
    if (stream_ != nullptr && stream_ != stdin) std::fclose(stream_); // closes fd_
    else if (ownsFd_ && fd_ >= 0) ::close(fd_);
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
        ownsFd_ = true;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Status::failure(Error::open, path, std::string("cannot open it: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return Status::failure(Error::open, path, "is a directory, not a file");
    regular_ = S_ISREG(st.st_mode);
    if (regularOnly && !regular_)
        return Status::failure(Error::open, path, "not a regular file (converting many files reads regular files only)");
    if (regular_ && st.st_size == 0) return Status::failure(Error::open, path, "is empty");
    if (regularOnly) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return Status::success();
}

std::FILE *InputFile::stream() {
    if (stream_ != nullptr) return stream_;
    std::FILE *f = fd_ == STDIN_FILENO && !ownsFd_ ? stdin : ::fdopen(fd_, "rb");
    if (f == nullptr) return nullptr;
    buffer_.reset(new (std::nothrow) char[kStreamBuffer]);
    if (buffer_) std::setvbuf(f, buffer_.get(), _IOFBF, kStreamBuffer);
    stream_ = f;
    return stream_;
}

int InputFile::read(void *user, void *dest, size_t length, size_t *got) {
    auto &in = *static_cast<InputFile *>(user);
    *got = 0;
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

bool InputFile::map(const uint8_t *&data, size_t &size) {
    if (!regular_ || stream_ != nullptr || bytesRead_ != 0 || mapped_ != nullptr) return false;
    struct stat st {};
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || ::fstat(fd_, &st) != 0 || st.st_size <= at) return false;
    if (static_cast<uint64_t>(st.st_size) > SIZE_MAX) return false;
    const auto bytes = static_cast<size_t>(st.st_size);
    void *m = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) return false;
    ::madvise(m, bytes, MADV_SEQUENTIAL);
    mapped_ = m;
    mappedBytes_ = bytes;
    data = static_cast<const uint8_t *>(m) + at;
    size = bytes - static_cast<size_t>(at);
    bytesRead_ = size; // all of it is at hand
    return true;
}

Status InputFile::readFailure(int error) const {
    return Status::failure(Error::open, name_, std::string("cannot read it: ") + std::strerror(error ? error : EIO));
}

} // namespace cli
