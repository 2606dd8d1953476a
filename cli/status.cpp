/*
 * Turns filter result codes, system errors and file names into error kinds and text for messages.
 * The code tables stand apart: errorOfResult() picks the kind and resultText() the words, so a new
 * filter code needs an entry in both. displayName() relies on utf8Length() to tell whole
 * characters from stray bytes. The two functions that explain a file failure ask the file system
 * afresh, so they describe its state at the time of the call, which may have changed since an
 * attempt failed.
 */
#include "cli/status.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

const char *errorName(Error e) {
    switch (e) {
    case Error::none: return "none";
    case Error::open: return "open";
    case Error::create: return "create";
    case Error::write: return "write";
    case Error::brokenPipe: return "broken pipe";
    case Error::format: return "format";
    case Error::damaged: return "damaged";
    case Error::truncated: return "truncated";
    case Error::unsupported: return "unsupported";
    case Error::tooLarge: return "too large";
    case Error::memory: return "memory";
    case Error::refused: return "refused";
    }
    // The switch has no default, so a value cast from outside the enumeration ends here instead of
    // running off the function.
    return "unknown";
}

Error errorOfResult(int32_t filterResult) {
    switch (filterResult) {
    case FLT_SUCCESS: return Error::none;
    case FLT_ROW_OVERRUN: return Error::damaged;
    case FLT_NO_MEMORY: return Error::memory;
    case FLT_WRITE_INCOMPLETE: return Error::write;
    case FLT_HEADER_SHORT:
    case FLT_WRONG_FORMAT: return Error::format;
    case FLT_OPEN_FAILED: return Error::open;
    case FLT_CREATE_FAILED: return Error::create;
    case FLT_BITS_UNSUPPORTED: return Error::unsupported;
    case FLT_FILE_TRUNCATED: return Error::truncated;
    case FLT_SIZE_UNSUPPORTED: return Error::tooLarge;
    // FLT_INVALID_REQUEST and unlisted codes land here, so no unknown code passes for success.
    default: return Error::refused;
    }
}

// The lead byte fixes the length and the range of the second byte; later bytes need only be
// continuation bytes. E2 82 AC gives n = 3, 82 lies in 80 to BF and AC passes the mask, so the
// answer is 3. The caller keeps at below text.size().
size_t utf8Length(const std::string &text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(at);
    size_t n;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (c < 0x80) return 1;
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to 0, as does a
    // continuation byte in the lead position.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;  // no overlong forms
        if (c == 0xED) high = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so that a sequence cut off by the end of the text is refused
    // before its missing bytes are looked at.
    if (text.size() - at < n || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
    return n;
}

std::string displayName(const std::string &path) {
    std::string out;
    out.reserve(path.size());
    const auto escaped = [&out](unsigned char c) {
        static const char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (size_t i = 0; i < path.size();) {
        const auto c = static_cast<unsigned char>(path[i]);
        const size_t n = utf8Length(path, i);
        if (n == 0) { // not UTF-8
            escaped(c);
            // Only one byte is passed over, so a valid character right after a stray byte is still
            // recognised.
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(path[i + 1]) < 0xA0) { // U+0080 to U+009F
            escaped(c);
            escaped(static_cast<unsigned char>(path[i + 1]));
            i += 2;
        } else if (n > 1) {
            out.append(path, i, n);
            i += n;
        } else {
            switch (c) {
            // Doubling the backslash keeps a name holding a backslash and an n apart from one
            // holding a newline.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) escaped(c);
                else out += static_cast<char>(c);
            }
            ++i;
        }
    }
    return out;
}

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

std::string whyUnreadable(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "no such file";
        return std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "is a directory, not a file";
    // Only a regular file is judged by its size: a pipe or a device may report 0 and still have
    // data to give.
    if (S_ISREG(st.st_mode) && st.st_size == 0) return "is empty";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return {};
}

std::string whyUncreatable(const std::string &path) {
    namespace fs = std::filesystem;
    fs::path folder = fs::path(path).parent_path();
    // A bare name such as "out.img" has no parent path, and stat() of an empty path would fail, so
    // the current folder is asked.
    if (folder.empty()) folder = ".";
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return "cannot create it: " + std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return "cannot create it: " + displayName(folder.string()) + " is not a folder";
    if (::access(folder.c_str(), W_OK) != 0) return "cannot create it: " + std::string(std::strerror(errno));
    // The folder exists and may be written to, so the cause lies elsewhere and none is named.
    return "cannot create it";
}

} // namespace cli
