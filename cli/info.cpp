/*
 * Reports the properties of a list of GEM files, as lines of text or as one JSON array. For each
 * name the file is opened and described, and the outcome is printed before the next one is tried.
 * A failure goes to the error stream, and in JSON also takes its place in the array, but does not
 * end the run; the caller gets the number of failures. Strings for the JSON go through jsonString,
 * which adds the quotes itself.
 */
#include "cli/info.h"

#include <cstring>

#include "cli/gem_io.h"
#include "cli/input_file.h"
#include "cli/status.h"

namespace cli {

std::string jsonString(const std::string &text) {
    std::string s = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8Length(text, i);
        char buf[8];
        // A length of 0 means that no valid UTF-8 sequence starts here. Just one byte is consumed,
        // so decoding can resume at the next.
        if (n == 0) {
            // JSON must be UTF-8: a byte that is not is written as a name
            // shows it (\xNN, see displayName), so file names stay reversible.
            std::snprintf(buf, sizeof buf, "\\\\x%02x", c);
            // The JSON holds two backslashes, which a parser reads as one: byte 0xFF is written
            // \\xff and read back as the text \xff.
            s += buf;
            ++i;
            continue;
        }
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1])); // a C1 control
            s += buf;
        } else if (c == '"' || c == '\\') {
            s += '\\';
            s += text[i];
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        } else {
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
        Status s = in.open(file);
        if (s.ok()) s = describeGem(in, info);
        // The separator goes before an entry, so no comma trails the last one. Failed files use it
        // too, which is why `first` is cleared before the status is looked at.
        const char *separator = first ? "\n  " : ",\n  ";
        // The name as messages show it, so that every name stays reversible.
        const std::string name = json ? jsonString(displayName(file)) : std::string();
        first = false;
        if (!s.ok()) {
            ++failed;
            std::fprintf(err, "gemimg: %s\n", s.message.c_str());
            if (json)
                std::fprintf(out, "%s{\"file\": %s, \"error\": %s}", separator, name.c_str(), jsonString(s.text).c_str());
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
                         separator, name.c_str(), info.width, info.height, info.planes, info.bits_per_pixel,
                         size, info.x_dpi, info.y_dpi, kCompression, jsonString(kind).c_str());
        } else {
            std::fprintf(out,
                         "%s: %u x %u, %u plane%s, %u bit%s per pixel, image size %d bytes, %u x %u dpi, %s, %s header\n",
                         displayName(file).c_str(), info.width, info.height, info.planes,
                         info.planes == 1 ? "" : "s", info.bits_per_pixel, info.bits_per_pixel == 1 ? "" : "s", size,
                         info.x_dpi, info.y_dpi, kCompression, kind);
        }
        std::fflush(out);
    }
    // An empty list gives [] on one line; otherwise the bracket closes on a line of its own.
    if (json) std::fputs(first ? "]\n" : "\n]\n", out);
    return failed;
}

} // namespace cli
