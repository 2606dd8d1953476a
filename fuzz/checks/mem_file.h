// One scratch file for the whole process, kept in memory where the system
// allows it, with a path the kernel's open takes by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/inputs.h"

namespace gemimg_checks {

class MemFile {
public:
    MemFile();
    ~MemFile();
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;

    const char *path() const { return path_.c_str(); }
    // Replaces the contents; false when the bytes could not all be stored.
    bool assign(const uint8_t *data, size_t size);
    // The whole contents as they are now.
    Bytes contents() const;

private:
    int fd_ = -1;
    std::string path_;
    std::string unlinkAtEnd_; // set for a file on disk
};

// The process's scratch file; every check uses this one.
MemFile &scratchFile();

} // namespace gemimg_checks
