// Result codes as text a person understands, and the outcome of a toolkit
// operation: the code and a message that names the file.
#pragma once

#include <cstdint>
#include <string>

#include "gemimg/gemimg.h"

namespace toolkit {

// A short description of a result code, like "not a GEM image"; never null.
// Codes the filter does not define give "unknown error".
const char *resultText(int32_t code);

struct Status {
    int32_t code = FLT_SUCCESS;
    std::string message; // empty on success

    bool ok() const { return code == FLT_SUCCESS; }
    static Status success() { return {}; }
    // "file: text"
    static Status failure(int32_t code, const std::string &file, const std::string &text) {
        return Status{code == FLT_SUCCESS ? FLT_INVALID_REQUEST : code, file + ": " + text};
    }
    // "file: resultText(code)"
    static Status fromCode(int32_t code, const std::string &file) { return failure(code, file, resultText(code)); }
};

// Why a file cannot be read, from the file system: "no such file", "is a
// directory", "is empty", the system's reason, or empty when it looks readable.
std::string whyUnreadable(const std::string &path);

// Why a file cannot be created at path: the system's reason for its folder
// ("No such file or directory", "Permission denied", ...), or a generic text.
std::string whyUncreatable(const std::string &path);

} // namespace toolkit
