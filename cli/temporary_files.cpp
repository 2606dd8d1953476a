/*
 * Creates temporary files, puts them in place as outputs and removes those left over. A file from
 * create() either has no name, and goes through linkAsTarget() or through name() and commit(), or
 * has one already and needs only commit(). paths_ lists the names that still have to be removed,
 * and closed_ turns away further work once removal has begun. Both are guarded by mutex_, which
 * makes each step that names or places a file whole as seen by interrupt().
 */
#include "cli/temporary_files.h"

#include "cli/signals.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace cli {
namespace {

constexpr const char *kInfix = ".gemimg-";
constexpr const char *kSuffix = ".tmp";
// Each digit carries 5 bits, so 12 digits use 60 of the 64 random bits.
constexpr int kDigits = 12;
constexpr int kAttempts = 100;
constexpr const char *kSignalHook = "GEMIMG_TEST_SIGNAL_AFTER_RENAME";

// Folder part and file name part of a path, as the system splits it.
void splitPath(const std::string &path, std::string &folder, std::string &name) {
    // The folder keeps its slash, so folder + name gives the path back: "a/b.img" splits into "a/"
    // and "b.img", and "b.img" into "" and "b.img".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
    } else {
        folder = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
}

// The longest prefix of name of at most `bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string cutAtCharacter(const std::string &name, size_t bytes) {
    // The loop below looks at the first byte to be dropped: a continuation byte there means the
    // cut falls inside a character. With 61 C3 A9 and a limit of 2, A9 moves the end back to 1,
    // where C3 stops it, leaving 61.
    if (name.size() <= bytes) return name;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

size_t nameMaxOf(const std::string &folder) {
    // pathconf() gives -1 both on failure and where there is no limit; 255 serves for either.
    const long max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<size_t>(max) : 255;
}

// The system's answers that mean "no files without a name here".
bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

} // namespace

uint64_t systemRandom(void *) {
    uint64_t v = 0;
    // A failed or short read is not used: the fallback joins two 32-bit draws instead.
    if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
    std::random_device device;
    return static_cast<uint64_t>(device()) << 32 | device();
}

std::string temporaryName(const std::string &target, uint64_t random, size_t nameMax) {
    std::string folder, name;
    splitPath(target, folder, name);
    static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string tag;
    // The lowest bits come first: 33 gives '1' (33 & 31), then '1' (33 >> 5), then ten zeros.
    for (int i = 0; i < kDigits; ++i, random >>= 5) tag += digits[random & 31];
    // The fixed part is 1 + 8 + 12 + 4 = 25 bytes, so a limit of 255 leaves 230 for the target's
    // name. Below 25 the room is 0, and the result is still 25 bytes long.
    const size_t fixed = 1 + std::char_traits<char>::length(kInfix) + tag.size() + std::char_traits<char>::length(kSuffix);
    const size_t room = nameMax > fixed ? nameMax - fixed : 0;
    return folder + "." + cutAtCharacter(name, room) + kInfix + tag + kSuffix;
}

TemporaryFiles::TemporaryFiles(RandomSource random, void *context, TemporaryKind kind)
    : random_(random), context_(context), kind_(kind) {
    if (const char *hook = std::getenv(kSignalHook); hook != nullptr) {
        // Text that is not a number gives 0, which the range test turns away, so the hook stays
        // off.
        const int sig = std::atoi(hook);
        if (sig > 0 && sig < NSIG) signalWhenPlaced_ = sig;
    }
}

void TemporaryFiles::armWatcher() {
    if (watcher_ != nullptr) watcher_->arm();
}

void TemporaryFiles::placed() {
    // Callers still hold mutex_ here, so an interrupt() waiting for it finds complete_ set. It
    // must be set before the signal below is sent, or that signal could end a finished run.
    if (oneOutput_) complete_ = true;
    if (signalWhenPlaced_ != 0) ::kill(::getpid(), signalWhenPlaced_);
}

TemporaryFiles::~TemporaryFiles() { removeAll(); }

int TemporaryFiles::create(const std::string &target, mode_t mode, std::string &path, int &error) {
    // An empty path beside a valid descriptor tells the caller that the file has no name yet.
    path.clear();
    // A file without a name needs /proc to be given one when complete.
    int proc = procFds_.load(std::memory_order_relaxed);
    if (proc < 0) {
        proc = ::access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
        // Threads that meet here may each ask and store an answer; no other data depends on it, so
        // relaxed order is enough.
        procFds_.store(proc, std::memory_order_relaxed);
    }
    if (kind_ == TemporaryKind::unnamedWherePossible && proc == 1) {
        std::string folder, name;
        splitPath(target, folder, name);
        // O_TMPFILE takes the folder, not a file name. O_EXCL is left out because with it the file
        // could not be linked to a name later.
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            std::shared_lock lock(mutex_);
            // The run may have been closed while the file was being opened. Closing the descriptor
            // is all the cleanup needed, as a file without a name vanishes with it.
            if (!closed_) return fd;
            ::close(fd);
            error = EINTR;
            return -1;
        }
        error = errno;
        // Only a lack of support leads on to a named file; other reasons, such as a missing
        // folder, go back to the caller.
        if (!noUnnamedFiles(error)) return -1;
    }
    return createNamed(target, mode, path, error);
}

int TemporaryFiles::createNamed(const std::string &target, mode_t mode, std::string &path, int &error) {
    std::string folder, name;
    splitPath(target, folder, name);
    const size_t nameMax = nameMaxOf(folder);
    std::lock_guard lock(mutex_);
    if (closed_) {
        error = EINTR;
        return -1;
    }
    // From here a signal must find the file to remove it.
    armWatcher();
    // This value lets the loop start. Only a taken name is tried again, and after kAttempts of
    // them the caller gets EEXIST.
    error = EEXIST;
    for (int attempt = 0; attempt < kAttempts && error == EEXIST; ++attempt) {
        std::string candidate = temporaryName(target, random_(context_), nameMax);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0) {
            // The name is recorded under the same lock that covered its creation, so removal
            // cannot run between the two and miss it.
            paths_.push_back(candidate);
            path = std::move(candidate);
            return fd;
        }
        error = errno;
    }
    return -1;
}

int TemporaryFiles::name(int fd, const std::string &target, std::string &path) {
    std::string folder, base;
    splitPath(target, folder, base);
    const size_t nameMax = nameMaxOf(folder);
    // This entry in /proc is a link to the open file; following it lets linkat() name a file that
    // has no path of its own.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::lock_guard lock(mutex_);
    if (closed_) return EINTR;
    armWatcher(); // the name is to be found by a signal
    int error = EEXIST;
    for (int attempt = 0; attempt < kAttempts && error == EEXIST; ++attempt) {
        std::string candidate = temporaryName(target, random_(context_), nameMax);
        // linkat never follows a link at the new name: a taken name fails.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            paths_.push_back(candidate);
            path = std::move(candidate);
            return 0;
        }
        error = errno;
    }
    return error;
}

int TemporaryFiles::linkAsTarget(int fd, const std::string &target) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::shared_lock lock(mutex_);
    if (closed_) return EINTR;
    // A signal from here finds the file in place, or nothing changed.
    armWatcher();
    // linkat never follows a link at the new name: a taken name fails.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    // Nothing is taken out of paths_, since the file never had a temporary name.
    placed();
    return 0;
}

int TemporaryFiles::commit(const std::string &path, const std::string &target, bool replace) {
    std::lock_guard lock(mutex_);
    if (closed_) return EINTR;
    if (replace) {
        if (::rename(path.c_str(), target.c_str()) != 0) return errno;
    } else if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without the flag: a second name where none is,
        // then the first one gone.
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // link() fails with EEXIST where the target exists, so this way also never replaces a
        // file.
        if (::link(path.c_str(), target.c_str()) != 0) return errno;
        ::unlink(path.c_str());
    }
    // The name is forgotten only after success: on an error above it stays listed, and discard()
    // or removeAll() can still remove it.
    paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
    placed();
    return 0;
}

void TemporaryFiles::discard(const std::string &path) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(paths_.begin(), paths_.end(), path);
    // A path not listed, such as one already committed or an empty one, is left alone.
    if (it == paths_.end()) return;
    ::unlink(path.c_str());
    paths_.erase(it);
}

void TemporaryFiles::removeAll() {
    std::lock_guard lock(mutex_);
    // This is never reset: from here create(), name(), linkAsTarget() and commit() answer EINTR.
    closed_ = true;
    for (const std::string &p : paths_) ::unlink(p.c_str());
    paths_.clear();
}

bool TemporaryFiles::interrupt() {
    std::lock_guard lock(mutex_);
    // The test and the removal share one exclusive lock with commit(). Either the output went in
    // first and nothing is removed, or the removal comes first and commit() gets EINTR.
    if (complete_) return false;
    closed_ = true;
    // removeAll() cannot be called for this: it would lock mutex_ again in the same thread, which
    // a shared_mutex does not allow.
    for (const std::string &p : paths_) ::unlink(p.c_str());
    paths_.clear();
    return true;
}

size_t TemporaryFiles::count() {
    std::lock_guard lock(mutex_);
    return paths_.size();
}

} // namespace cli
