// A file written in full under a temporary name beside its target and renamed
// into place only when everything went well: a failed conversion leaves no
// partial file, and an existing target stays as it was.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "toolkit/status.h"

namespace cli {

class OutputFile {
public:
    explicit OutputFile(std::string target);
    ~OutputFile(); // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &target() const { return target_; }

    // Picks a fresh temporary name beside the target, for a writer that
    // creates the file itself (fltSave). Fails when the target is a folder.
    toolkit::Status reserve();
    const std::string &temporaryPath() const { return temp_; }

    // Reserves a name and creates the file, open for writing.
    toolkit::Status openStream();
    std::FILE *stream() { return stream_; }
    // Flushes and closes the stream, reporting any write error.
    toolkit::Status closeStream();

    // Moves the temporary file onto the target.
    toolkit::Status commit();

private:
    std::string target_;
    std::string temp_;
    std::FILE *stream_ = nullptr;
    std::unique_ptr<char[]> buffer_; // the stream's; stdio ignores a size without one
    bool committed_ = false;
};

} // namespace cli
