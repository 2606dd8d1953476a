#include "cli/output_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {


constexpr size_t kStreamBuffer = size_t{64} << 10;

Status cannotCreate(const std::string &target, int error) {
    return Status::failure(Error::create, target, std::string("cannot create it: ") + std::strerror(error));
}

Status keptExisting(const std::string &target) {
    return Status::failure(Error::refused, target, "exists; not replaced (--no-clobber)");
}

} // namespace

bool isStandardOutput(const std::string &target) {
    return target == kStandardStream || target == "/dev/stdout" || target == "/dev/fd/1" || target == "/proc/self/fd/1";
}

OutputFile::OutputFile(std::string target, TemporaryFiles *files, bool batch)
    : target_(std::move(target)), files_(files), batch_(batch) {}

OutputFile::OutputFile(int descriptor, std::string name)
    : target_(std::move(name)), files_(nullptr), batch_(false), descriptor_(descriptor) {}

OutputFile::~OutputFile() {
    closeAll();
    if (!committed_ && !temp_.empty() && files_ != nullptr) files_->discard(temp_);
}

void OutputFile::closeAll() {
    if (stream_ != nullptr) {
        std::fclose(stream_); // closes fd_
        stream_ = nullptr;
        fd_ = -1;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Status OutputFile::writeFailure(int error) const {
    if (error == EPIPE) return Status::failure(Error::brokenPipe, target_, std::strerror(error));
    return Status::failure(Error::write, target_, std::string("could not write the whole file: ") + std::strerror(error));
}

Status OutputFile::open() {
    if (descriptor_ >= 0 || isStandardOutput(target_)) {
        direct_ = true;
        fd_ = ::fcntl(descriptor_ >= 0 ? descriptor_ : STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0) return cannotCreate(target_, errno);
        return Status::success();
    }
    struct stat st {};
    if (refuseExisting_ && ::lstat(target_.c_str(), &st) == 0) return keptExisting(target_);
    // A batch writes new files into its folder: what is already at a name
    // shows when the file is put there (see commit), not by a look first.
    const bool exists = !batch_ && ::stat(target_.c_str(), &st) == 0;
    // A name too long, a path through a file or a folder not to be searched:
    // no file can be made there.
    if (!batch_ && !exists && errno != ENOENT) return cannotCreate(target_, errno);
    if (exists && S_ISDIR(st.st_mode)) return Status::failure(Error::create, target_, "cannot create it: it is a folder");
    if (exists && !S_ISREG(st.st_mode)) {
        if (batch_) return Status::failure(Error::create, target_, "cannot create it: it exists and is not a regular file");
        direct_ = true;
        fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return cannotCreate(target_, errno);
        return Status::success();
    }
    // A new file gets 0666 less the umask, as any; one that replaces a file
    // gets that file's bits when complete (until then it is the owner's
    // alone).
    if (exists) keepMode_ = static_cast<int>(st.st_mode & 0777);
    if (files_ == nullptr) {
        ownFiles_ = std::make_unique<TemporaryFiles>();
        files_ = ownFiles_.get();
    }
    int error = 0;
    fd_ = files_->create(target_, exists ? 0600 : 0666, temp_, error);
    if (fd_ < 0) return cannotCreate(target_, error);
    return Status::success();
}

Status OutputFile::openStream(std::FILE *&stream) {
    if (stream_ == nullptr) {
        stream_ = ::fdopen(fd_, "wb");
        if (stream_ == nullptr) {
            if (errno == ENOMEM) return Status::failure(Error::memory, target_, "not enough memory");
            return writeFailure(errno == EINVAL ? EBADF : errno); // a descriptor not open for writing
        }
        buffer_.reset(new (std::nothrow) char[kStreamBuffer]);
        if (buffer_) std::setvbuf(stream_, buffer_.get(), _IOFBF, kStreamBuffer);
#if __has_include(<stdio_ext.h>)
        // One thread writes a file at a time: the rows need no lock a call.
        ::__fsetlocking(stream_, FSETLOCKING_BYCALLER);
#endif
    }
    stream = stream_;
    return Status::success();
}

// Something has the target's name after all: a file (or a link, dangling
// or to a file) is replaced by a rename, as when it was there from the
// start, the file keeping its permissions; a folder or anything else is
// refused.
Status OutputFile::replacing(int fd) const {
    struct stat link {};
    if (::lstat(target_.c_str(), &link) != 0) return cannotCreate(target_, errno);
    struct stat st = link;
    const bool resolved = !S_ISLNK(link.st_mode) || ::stat(target_.c_str(), &st) == 0;
    if (resolved && S_ISDIR(st.st_mode)) return Status::failure(Error::create, target_, "cannot create it: it is a folder");
    if (resolved && !S_ISREG(st.st_mode))
        return Status::failure(Error::create, target_, "cannot create it: it exists and is not a regular file");
    if (resolved && ::fchmod(fd, st.st_mode & 0777) != 0)
        return Status::failure(Error::create, target_, std::string("cannot keep its permissions: ") + std::strerror(errno));
    return Status::success();
}

int OutputFile::closeWritten() {
    int error = 0;
    if (stream_ != nullptr) {
        if (std::fclose(stream_) != 0) error = errno;
        stream_ = nullptr;
    } else if (::close(fd_) != 0 && errno != EINTR) {
        error = errno;
    }
    fd_ = -1;
    return error;
}

Status OutputFile::commit() {
    if (direct_) {
        if (stream_ != nullptr) {
            std::FILE *f = stream_;
            stream_ = nullptr;
            fd_ = -1;
            const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
            const int flushError = errno;
            const bool closed = std::fclose(f) == 0;
            const int closeError = errno;
            if (!flushed || !closed) return writeFailure(flushed ? closeError : (flushError ? flushError : EIO));
        }
        if (fd_ >= 0) {
            const int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0 && errno != EINTR) return writeFailure(errno);
        }
        committed_ = true;
        return Status::success();
    }

    const int fd = stream_ != nullptr ? ::fileno(stream_) : fd_;
    if (stream_ != nullptr && (std::fflush(stream_) != 0 || std::ferror(stream_))) return writeFailure(errno ? errno : EIO);
    if (struct stat written {}; ::fstat(fd, &written) == 0) bytesWritten_ = written.st_size;
    if (keepMode_ >= 0 && ::fchmod(fd, static_cast<mode_t>(keepMode_)) != 0)
        return Status::failure(Error::create, target_, std::string("cannot keep its permissions: ") + std::strerror(errno));
    // From its name to its place, the file is not to be left behind: the
    // temporary files arm the signal watcher before either step.
    if (temp_.empty() && keepMode_ < 0) {
        // A file without a name where nothing was: it takes the target's
        // name at once, complete.
        const int e = files_->linkAsTarget(fd, target_);
        if (e == 0) {
            if (const int closeError = closeWritten(); closeError != 0) {
                ::unlink(target_.c_str());
                return writeFailure(closeError);
            }
            committed_ = true;
            return Status::success();
        }
        if (e != EEXIST) return cannotCreate(target_, e);
        if (refuseExisting_) return keptExisting(target_);
        if (Status s = replacing(fd); !s.ok()) return s;
    }
    if (temp_.empty()) {
        if (const int e = files_->name(fd, target_, temp_); e != 0) return cannotCreate(target_, e);
    }
    // A failure from here removes the name.
    const auto failed = [&](Status s) {
        files_->discard(temp_);
        temp_.clear();
        return s;
    };
    if (const int closeError = closeWritten(); closeError != 0) return failed(writeFailure(closeError));
    if (const int e = files_->commit(temp_, target_, !refuseExisting_); e != 0) {
        if (e == EEXIST && refuseExisting_) return failed(keptExisting(target_));
        return failed(Status::failure(Error::create, target_, std::string("cannot replace it: ") + std::strerror(e)));
    }
    committed_ = true;
    return Status::success();
}

} // namespace cli
