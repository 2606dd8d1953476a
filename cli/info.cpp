/*
 * Prints header facts for a list of GEM files, as text lines or as a JSON array. Each file is
 * opened and described on its own, and a failure is counted and reported without ending the loop.
 * Strings bound for JSON pass through jsonString, which checks them with utf8Length so that
 * arbitrary file names still give valid output.
 */
#include "cli/info.h"

#include <cstring>

#include "cli/gem_io.h"
#include "cli/input_file.h"
#include "toolkit/status.h"

namespace cli {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes
// there are not one.
size_t utf8Length(const std::string &text, size_t i) {
    // Plain char may be signed; the range tests below need values from 0 to 255.
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    size_t n;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms.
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
    // The length is tested first, so a sequence cut off by the end of the text, such as E2 82,
    // gives 0 without reading past it. The caller must keep i below the size.
    if (text.size() - i < n || at(i + 1) < low || at(i + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

} // namespace

std::string jsonString(const std::string &text) {
    std::string s = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8Length(text, i);
        if (n == 0) {
            // A file name need not be UTF-8; JSON must be.
            s += "\\ufffd";
            // Advances a single byte, so each bad byte gets its own replacement and a valid
            // character right after it is kept.
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            s += '\\';
            s += text[i];
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        } else {
            // Copies the whole sequence at once, so a multi-byte character is never split.
            s.append(text, i, n);
        }
        i += n;
    }
    return s + "\"";
}

size_t printInfo(const std::vector<std::string> &files, bool json, std::FILE *out, std::FILE *err) {
    size_t failed = 0;
    if (json) std::fputs("[", out);
    bool first = true;
    for (const std::string &file : files) {
        gemimg_info info{};
        InputFile in;
        toolkit::Status s = in.open(file);
        if (s.ok()) s = describeGem(in, info);
        // The comma goes before an entry rather than after it, so the last one needs no special
        // case.
        const char *separator = first ? "\n  " : ",\n  ";
        first = false;
        if (!s.ok()) {
            // In JSON a failed file still gets an object, with an error member, so the array has
            // one entry per input in the same order.
            ++failed;
            std::fprintf(err, "gemimg: %s\n", s.message.c_str());
            if (json)
                std::fprintf(out, "%s{\"file\": %s, \"error\": %s}", separator, jsonString(file).c_str(),
                             jsonString(s.text).c_str());
            std::fflush(out);
            continue;
        }
        const int32_t size = gemImageSize(info);
        const char *kind = gemimg_kind_name(info.kind);
        constexpr const char *kCompression = "Run Length";
        if (json) {
            std::fprintf(out,
                         "%s{\"file\": %s, \"width\": %u, \"height\": %u, \"planes\": %u, \"bitsPerPixel\": %u, "
                         "\"sizeBytes\": %d, \"xResolution\": %u, \"yResolution\": %u, \"compression\": \"%s\", "
                         "\"header\": %s}",
                         separator, jsonString(file).c_str(), info.width, info.height, info.planes, info.bits_per_pixel,
                         size, info.x_dpi, info.y_dpi, kCompression, jsonString(kind).c_str());
        } else {
            std::fprintf(out,
                         "%s: %u x %u, %u plane%s, %u bit%s per pixel, image size %d bytes, %u x %u dpi, %s, %s header\n",
                         toolkit::displayName(file).c_str(), info.width, info.height, info.planes,
                         info.planes == 1 ? "" : "s", info.bits_per_pixel, info.bits_per_pixel == 1 ? "" : "s", size,
                         info.x_dpi, info.y_dpi, kCompression, kind);
        }
        std::fflush(out);
    }
    // With no files the brackets close on the same line, giving [].
    if (json) std::fputs(first ? "]\n" : "\n]\n", out);
    return failed;
}

} // namespace cli
