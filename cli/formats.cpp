/*
 * Maps names to formats and back: a path is cut down to its extension, which then goes through the
 * same lookup as a bare word.
 */
#include "cli/formats.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace cli {

std::optional<Format> formatNamed(std::string name) {
    // Only one dot is dropped, so "..png" matches nothing.
    if (!name.empty() && name[0] == '.') name.erase(0, 1);
    // The unsigned parameter matters: std::tolower is undefined for negative values other than
    // EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "img") return Format::img;
    if (name == "png") return Format::png;
    if (name == "pbm") return Format::pbm;
    if (name == "pgm") return Format::pgm;
    if (name == "ppm") return Format::ppm;
    if (name == "pam") return Format::pam;
    return std::nullopt;
}

std::optional<Format> formatOfPath(const std::string &path) {
    // Only the last extension counts, and a name that is just ".png" has none.
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext.empty()) return std::nullopt;
    return formatNamed(ext);
}

const char *extensionOf(Format f) {
    switch (f) {
    case Format::img: return "img";
    case Format::png: return "png";
    case Format::pbm: return "pbm";
    case Format::pgm: return "pgm";
    case Format::ppm: return "ppm";
    case Format::pam: return "pam";
    }
    return "";
}

} // namespace cli
