#include "cli/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

namespace fs = std::filesystem;
using toolkit::Status;

std::atomic<unsigned> counter{0};

// ".name.gemimg-PID-N-R.tmp" in the target's folder.
std::string temporaryNameFor(const std::string &target) {
    static thread_local std::minstd_rand rng(std::random_device{}());
    const fs::path t(target);
    const std::string name = "." + t.filename().string() + ".gemimg-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rng() % 100000) + ".tmp";
    return (t.parent_path() / name).string();
}

} // namespace

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {}

OutputFile::~OutputFile() {
    if (stream_) std::fclose(stream_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Status OutputFile::reserve() {
    struct stat st;
    if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Status::failure(FLT_CREATE_FAILED, target_, "cannot create it: it is a folder");
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = temporaryNameFor(target_);
        if (::access(candidate.c_str(), F_OK) == 0) continue; // taken
        if (errno != ENOENT) break;
        temp_ = std::move(candidate);
        return Status::success();
    }
    return Status::failure(FLT_CREATE_FAILED, target_, toolkit::whyUncreatable(target_));
}

Status OutputFile::openStream() {
    if (Status s = reserve(); !s.ok()) return s;
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const std::string why = std::strerror(errno);
        temp_.clear();
        return Status::failure(FLT_CREATE_FAILED, target_, "cannot create it: " + why);
    }
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        ::close(fd);
        return Status::failure(FLT_NO_MEMORY, target_, "not enough memory");
    }
    constexpr size_t kBuffer = size_t{64} << 10;
    buffer_.reset(new (std::nothrow) char[kBuffer]);
    if (buffer_) std::setvbuf(stream_, buffer_.get(), _IOFBF, kBuffer);
    return Status::success();
}

Status OutputFile::closeStream() {
    std::FILE *f = stream_;
    stream_ = nullptr;
    const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
    const int flushError = errno;
    const bool closed = std::fclose(f) == 0;
    if (!flushed || !closed)
        return Status::failure(FLT_WRITE_INCOMPLETE, target_,
                               std::string("could not write the whole file: ") + std::strerror(flushed ? errno : flushError));
    return Status::success();
}

Status OutputFile::commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        return Status::failure(FLT_CREATE_FAILED, target_, std::string("cannot replace it: ") + std::strerror(errno));
    committed_ = true;
    return Status::success();
}

} // namespace cli
