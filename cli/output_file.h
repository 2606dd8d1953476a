// Where a conversion writes. A file is written in full as a new file beside
// its target (created exclusively, without a name where possible: see
// temporary_files.h) and renamed into place only when everything went well: a failed conversion
// leaves no partial file, and an existing target stays as it was. A
// replaced file's permission bits carry over to the new one; a target that
// is a symbolic or hard link is replaced by the new file, the file it
// linked to staying as it was.
//
// Standard output ("-"), and a target that exists but is not a regular file
// (a device, a named pipe), are written directly, as they come.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "cli/temporary_files.h"
#include "cli/status.h"

namespace cli {

// The name that stands for standard input or output.
inline constexpr const char *kStandardStream = "-";
// The names that mean this process's standard output: "-", /dev/stdout,
// /dev/fd/1, /proc/self/fd/1.
bool isStandardOutput(const std::string &target);

class OutputFile {
public:
    // `files` registers the temporary file (for removal on a signal); null
    // for a registry of the output's own. With `batch`, a target that
    // exists and is not a regular file is refused rather than written.
    OutputFile(std::string target, TemporaryFiles *files, bool batch = false);
    // Writes directly into a descriptor that stays the caller's (a copy of
    // it is taken at open()); `name` is used in messages.
    OutputFile(int descriptor, std::string name);
    ~OutputFile(); // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &target() const { return target_; }
    bool direct() const { return direct_; }

    // Refuses a target that exists, at open() and again when the file is
    // put in place (--no-clobber). Before open().
    void refuseExisting() { refuseExisting_ = true; }
    // The bytes of the file put in place by commit(); -1 for a direct
    // output.
    int64_t bytesWritten() const { return bytesWritten_; }

    // Creates the temporary file, or opens the direct output.
    Status open();
    // A buffered stream over the output, for writers that write themselves.
    Status openStream(std::FILE *&stream);
    // Makes the output complete: flushes and closes what was opened, then
    // renames the temporary file onto the target.
    Status commit();

private:
    Status writeFailure(int error) const;
    Status replacing(int fd) const;
    void closeAll();
    // Closes the file being written (its stream, if it has one): 0 or the
    // system's reason.
    int closeWritten();

    std::string target_;
    TemporaryFiles *files_;
    std::unique_ptr<TemporaryFiles> ownFiles_;
    bool batch_;
    int descriptor_ = -1;
    bool direct_ = false;
    std::string temp_;
    int keepMode_ = -1; // the permission bits of the file replaced, if any
    int fd_ = -1;
    std::FILE *stream_ = nullptr;
    std::unique_ptr<char[]> buffer_; // the stream's; stdio ignores a size without one
    bool committed_ = false;
    bool refuseExisting_ = false;
    int64_t bytesWritten_ = -1;
};

} // namespace cli
