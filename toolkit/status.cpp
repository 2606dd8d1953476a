/*
 * Puts failures into words for the user. resultText() translates a filter result code, while the
 * two why functions look at the file system to find a likelier cause than the code alone gives.
 * They examine the path as it is when called, so they belong right after the failure.
 */
#include "toolkit/status.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace toolkit {

const char *resultText(int32_t code) {
    switch (code) {
    case FLT_SUCCESS: return "success";
    case FLT_ROW_OVERRUN: return "damaged image data: a scan line holds more than its row";
    case FLT_NO_MEMORY: return "not enough memory";
    case FLT_WRITE_INCOMPLETE: return "could not write the whole file (is the disk full?)";
    case FLT_HEADER_SHORT: return "too short to be a GEM image";
    case FLT_WRONG_FORMAT: return "not a GEM image";
    case FLT_OPEN_FAILED: return "cannot open the file";
    case FLT_CREATE_FAILED: return "cannot create the file";
    case FLT_BITS_UNSUPPORTED: return "unsupported number of bits per pixel";
    case FLT_FILE_TRUNCATED: return "file ends before the last row";
    case FLT_INVALID_REQUEST: return "invalid request";
    case FLT_SIZE_UNSUPPORTED: return "too large for a GEM image (width and height are at most 65535)";
    default: return "unknown error";
    }
}

// An empty result means that no cause was found here, and the caller needs its own wording.
std::string whyUnreadable(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "no such file";
        return std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "is a directory, not a file";
    // Only regular files count as empty, since pipes and devices can report size 0 and still
    // deliver data.
    if (S_ISREG(st.st_mode) && st.st_size == 0) return "is empty";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return {};
}

// Tests the folder that would hold the file, not the file itself; when the folder passes, the
// message gives no reason.
std::string whyUncreatable(const std::string &path) {
    namespace fs = std::filesystem;
    fs::path folder = fs::path(path).parent_path();
    // A bare name such as "out.img" has no parent path and is created in the current folder.
    if (folder.empty()) folder = ".";
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return "cannot create it: " + std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return "cannot create it: " + folder.string() + " is not a folder";
    if (::access(folder.c_str(), W_OK) != 0) return "cannot create it: " + std::string(std::strerror(errno));
    return "cannot create it";
}

} // namespace toolkit
