/*
 * Keeps one scratch file that can be rewritten through a descriptor and opened by others through a
 * path. The constructor prefers a memory file reached through /proc and falls back to a temporary
 * file, which the destructor removes. Reads and writes give explicit offsets, so the descriptor's
 * position plays no part.
 */
#include "checks/mem_file.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gemimg_checks {

MemFile::MemFile() {
    fd_ = memfd_create("gemimg-check", MFD_CLOEXEC);
    if (fd_ >= 0) {
        path_ = "/proc/self/fd/" + std::to_string(fd_);
        // The path is tried at once, since a descriptor without a usable name is of no help to
        // code that opens by name.
        if (::access(path_.c_str(), R_OK | W_OK) == 0) return;
        ::close(fd_);
    }
    // No memory files (or no /proc): a file in the temporary folder.
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/gemimg-check-XXXXXX";
    // mkstemp replaces the X characters in place, so pattern holds the real name afterwards.
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) {
        std::perror("gemimg checks: no scratch file");
        std::abort();
    }
    path_ = pattern;
    unlinkAtEnd_ = pattern;
}

MemFile::~MemFile() {
    if (!unlinkAtEnd_.empty()) ::unlink(unlinkAtEnd_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

bool MemFile::assign(const uint8_t *data, size_t size) {
    // Without this, a shorter file would keep the tail of the previous one.
    if (::ftruncate(fd_, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

Bytes MemFile::contents() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || st.st_size <= 0) return {};
    Bytes out(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    // If reading stops early, the result shrinks to the bytes that were read.
    out.resize(done);
    return out;
}

MemFile &scratchFile() {
    static MemFile file;
    return file;
}

} // namespace gemimg_checks
