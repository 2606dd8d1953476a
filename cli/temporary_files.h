// The temporary files of a run. Each is created by the tool itself, with
// O_CREAT | O_EXCL | O_NOFOLLOW, beside the file it becomes: a name that is
// taken (by a file, a folder or a planted symbolic link) is never opened,
// another is tried. They are renamed into place when complete, removed when
// a conversion fails, and removed all at once when a signal ends the run.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cli {

// Random bits for temporary names; `context` is the source's own.
using RandomSource = uint64_t (*)(void *context);

// 64 bits from the system's random generator.
uint64_t systemRandom(void *context);

// The temporary name for `target` with these random bits, in the target's
// folder: ".NAME.gemimg-XXXXXXXXXXXX.tmp", NAME cut at a character boundary
// where needed so that the whole name fits in nameMax bytes.
std::string temporaryName(const std::string &target, uint64_t random, size_t nameMax = 255);

class TemporaryFiles {
public:
    explicit TemporaryFiles(RandomSource random = systemRandom, void *context = nullptr);
    ~TemporaryFiles(); // removes what is left
    TemporaryFiles(const TemporaryFiles &) = delete;
    TemporaryFiles &operator=(const TemporaryFiles &) = delete;

    // Creates a new, empty file beside target with the given mode (less the
    // umask), trying other names while a name is taken. Returns the open
    // descriptor (close-on-exec) and sets path; or -1 with error set to the
    // system's reason (EINTR once the run is being ended).
    int create(const std::string &target, mode_t mode, std::string &path, int &error);
    // Renames path onto target and forgets it: 0, or the system's reason.
    int commit(const std::string &path, const std::string &target);
    // Removes path and forgets it.
    void discard(const std::string &path);
    // Removes every file not committed, and refuses to create more. For the
    // end of a run by a signal; safe to call from any thread.
    void removeAll();
    // How many files exist now.
    size_t count();

private:
    std::mutex mutex_;
    std::vector<std::string> paths_;
    bool closed_ = false;
    RandomSource random_;
    void *context_;
};

} // namespace cli
