#include "cli/info.h"

#include <cstring>

#include "toolkit/gem_file.h"

namespace cli {

std::string jsonString(const std::string &text) {
    std::string s = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += ch;
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        } else {
            s += ch;
        }
    }
    return s + "\"";
}

size_t printInfo(const toolkit::FilterModule &filter, const std::vector<std::string> &files, bool json,
                 std::FILE *out, std::FILE *err) {
    size_t failed = 0;
    if (json) std::fputs("[", out);
    bool first = true;
    for (const std::string &file : files) {
        FileInfoRecord info{};
        const toolkit::Status s = toolkit::probeGem(filter, file, info);
        const char *separator = first ? "\n  " : ",\n  ";
        first = false;
        if (!s.ok()) {
            ++failed;
            std::fprintf(err, "gemimg: %s\n", s.message.c_str());
            if (json) {
                const std::string why = s.message.substr(std::min(s.message.size(), file.size() + 2));
                std::fprintf(out, "%s{\"file\": %s, \"error\": %s}", separator, jsonString(file).c_str(),
                             jsonString(why).c_str());
            }
            continue;
        }
        const std::string compression(info.compression, strnlen(info.compression, sizeof info.compression));
        const auto kind = toolkit::headerKind(file).value_or(toolkit::HeaderKind::plain);
        if (json) {
            std::fprintf(out,
                         "%s{\"file\": %s, \"width\": %d, \"height\": %d, \"bitsPerPixel\": %d, "
                         "\"sizeBytes\": %d, \"xResolution\": %d, \"yResolution\": %d, \"compression\": %s, "
                         "\"header\": \"%s\"}",
                         separator, jsonString(file).c_str(), info.width, info.height, info.bitsPerPixel,
                         info.sizeBytes, info.xResolution, info.yResolution, jsonString(compression).c_str(),
                         toolkit::headerKindName(kind));
        } else {
            std::fprintf(out, "%s: %d x %d, %d bit%s per pixel, image size %d bytes, %d x %d dpi, %s, %s header\n",
                         file.c_str(), info.width, info.height, info.bitsPerPixel,
                         info.bitsPerPixel == 1 ? "" : "s", info.sizeBytes, info.xResolution, info.yResolution,
                         compression.c_str(), toolkit::headerKindName(kind));
        }
        std::fflush(out);
    }
    if (json) std::fputs(first ? "]\n" : "\n]\n", out);
    return failed;
}

} // namespace cli
