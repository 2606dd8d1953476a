// The outcome of an operation of the tool (or of a host's call of the
// filter): an error of the tool's own kinds and a message that names the file. Filter result codes are mapped
// into these kinds where a filter call ends; resultText() still names them.
#pragma once

#include <cstdint>
#include <string>

#include "gemimg/gemimg.h"

namespace cli {

// What went wrong, whatever the format or the layer it happened in.
enum class Error : int32_t {
    none = 0,
    open,        // an input cannot be opened or read
    create,      // an output cannot be created or put in place
    write,       // writing an output failed
    brokenPipe,  // the reader of an output went away (reported without a message)
    format,      // not an image of the format it was read as
    damaged,     // the image data contradicts itself
    truncated,   // the input ends before the image does
    unsupported, // an image of a kind or depth that is not converted
    tooLarge,    // beyond the pixel limit, or more than the output format holds
    memory,      // memory ran out
    refused,     // the request itself cannot be done (a name clash, no filter, a bad record)
};

// A short name of the kind, like "truncated"; never null.
const char *errorName(Error e);

// The kind a filter result code stands for (FLT_SUCCESS is none).
Error errorOfResult(int32_t filterResult);

// A short description of a filter result code, like "not a GEM image"; never
// null. Codes the filter does not define give "unknown error".
const char *resultText(int32_t code);

// A file name fit for a line of text, and reversible: a backslash written as
// \\, control characters (a newline, a tab, an escape) as \n, \t, \x1b and
// the like, the C1 controls U+0080 to U+009F as their two bytes (\xc2\x9b)
// and each byte that is not part of well-formed UTF-8 as \xNN (a lone 0x9b,
// which some terminals take for a control too, or Latin-1's \xe9); other
// characters as they are. What it gives is UTF-8 without control characters.
std::string displayName(const std::string &path);

// The length of the well-formed UTF-8 sequence at text[at] (1 for ASCII), or 0
// when the bytes there are not one.
size_t utf8Length(const std::string &text, size_t at);

struct Status {
    Error code = Error::none;
    std::string message; // "file: text"; empty on success
    std::string text;    // the text alone

    bool ok() const { return code == Error::none; }
    static Status success() { return {}; }
    // "file: text", the file shown by displayName().
    static Status failure(Error code, const std::string &file, const std::string &text) {
        const std::string name = displayName(file);
        return Status{code == Error::none ? Error::refused : code, name + ": " + text, text};
    }
    // The same for a filter result code, mapped by errorOfResult().
    static Status failure(int32_t filterResult, const std::string &file, const std::string &text) {
        return failure(errorOfResult(filterResult), file, text);
    }
    // "file: resultText(code)" for a filter result code.
    static Status fromCode(int32_t filterResult, const std::string &file) {
        return failure(filterResult, file, resultText(filterResult));
    }
};

// Why a file cannot be read, from the file system: "no such file", "is a
// directory", "is empty", the system's reason, or empty when it looks readable.
std::string whyUnreadable(const std::string &path);

// Why a file cannot be created at path: the system's reason for its folder
// ("No such file or directory", "Permission denied", ...), or a generic text.
std::string whyUncreatable(const std::string &path);

} // namespace cli
