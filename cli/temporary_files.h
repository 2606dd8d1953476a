// The temporary files of a run, created by the tool itself beside the files
// they become. Where the file system allows, a temporary file has no name
// while it is written (O_TMPFILE): it gets one only when complete, just
// before it is renamed into place, so an interrupted run leaves nothing
// behind. Elsewhere it is created with O_CREAT | O_EXCL | O_NOFOLLOW. Either
// way a name that is taken (by a file, a folder or a planted symbolic link)
// is never opened or followed: another is tried.
#pragma once

#include <cstdint>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cli {

class SignalWatcher;

// Random bits for temporary names; `context` is the source's own.
using RandomSource = uint64_t (*)(void *context);

// 64 bits from the system's random generator.
uint64_t systemRandom(void *context);

// The temporary name for `target` with these random bits, in the target's
// folder: ".NAME.gemimg-XXXXXXXXXXXX.tmp", NAME cut at a character boundary
// where needed so that the whole name fits in nameMax bytes.
std::string temporaryName(const std::string &target, uint64_t random, size_t nameMax = 255);

// How temporary files are made.
enum class TemporaryKind {
    unnamedWherePossible, // O_TMPFILE, named files where the file system has none
    named                 // always O_CREAT | O_EXCL | O_NOFOLLOW
};

class TemporaryFiles {
public:
    explicit TemporaryFiles(RandomSource random = systemRandom, void *context = nullptr,
                            TemporaryKind kind = TemporaryKind::unnamedWherePossible);
    ~TemporaryFiles(); // removes what is left
    TemporaryFiles(const TemporaryFiles &) = delete;
    TemporaryFiles &operator=(const TemporaryFiles &) = delete;

    // The watcher to arm before a file first has a name or goes into place
    // (create() of a named file, name(), linkAsTarget()): from there a
    // signal removes what has a name, or ends nothing once the run is
    // complete.
    void watchWith(SignalWatcher *watcher) { watcher_ = watcher; }

    // Creates a new, empty file beside target with the given mode (less the
    // umask). Returns the open descriptor (close-on-exec) and sets path to
    // its name, or to "" for a file without one; or returns -1 with error
    // set to the system's reason (EINTR once the run is being ended).
    int create(const std::string &target, mode_t mode, std::string &path, int &error);
    // Gives the file without a name open at fd a temporary name beside
    // target (path), so that commit() can rename it. 0 or the system's
    // reason.
    int name(int fd, const std::string &target, std::string &path);
    // Gives the file without a name open at fd the name target itself, where
    // nothing has that name: 0, EEXIST when something has, or the system's
    // reason. One change to the folder instead of a name and a rename.
    int linkAsTarget(int fd, const std::string &target);
    // Renames path onto target and forgets it: 0, or the system's reason.
    // Without `replace`, a target that exists stays and the answer is
    // EEXIST.
    int commit(const std::string &path, const std::string &target, bool replace = true);
    // Removes path and forgets it.
    void discard(const std::string &path);
    // Removes every file with a name not committed, and refuses to make
    // more. Safe to call from any thread.
    void removeAll();

    // The run writes one output: once it is in place (commit() or
    // linkAsTarget()), the run is complete, and a signal no longer ends it.
    void completeWithOneOutput() { oneOutput_ = true; }
    bool complete() const { return complete_.load(); }
    // For the end of a run by a signal: removeAll() and true, unless the run
    // is complete, when nothing is done and the answer is false.
    bool interrupt();
    // How many files with a name exist now.
    size_t count();

private:
    int createNamed(const std::string &target, mode_t mode, std::string &path, int &error);

    // Held shared while a finished file takes its own name, which changes
    // nothing here: the workers of a batch name their files at the same
    // time. Everything that changes paths_ or closed_ holds it alone.
    std::shared_mutex mutex_;
    std::vector<std::string> paths_;
    bool closed_ = false;
    RandomSource random_;
    void *context_;
    TemporaryKind kind_;
    SignalWatcher *watcher_ = nullptr;
    bool oneOutput_ = false;
    std::atomic<bool> complete_{false};
    // A test hook: the signal that GEMIMG_TEST_SIGNAL_AFTER_RENAME names by
    // its number is sent to the process just after each output is put in
    // place, so that tests meet a signal at that step every time; 0 for none.
    int signalWhenPlaced_ = 0;
    void placed();
    void armWatcher();
    std::atomic<int> procFds_{-1}; // /proc/self/fd usable: -1 not known yet, 0 no, 1 yes
};

} // namespace cli
