/*
 * Recognises a format from a word, a path or the first bytes of a file, and turns a format back
 * into its title or extension. Path lookup goes through the word lookup, so both accept the same
 * spellings. The byte tests rest on the codec's probe: formatOfBytes() names the format, while
 * formatSettled() and mayStartGem() tell a caller whether more bytes could matter.
 */
#include "cli/formats.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "gemimg/codec.h"

namespace cli {

std::optional<Format> formatNamed(std::string name) {
    if (!name.empty() && name[0] == '.') name.erase(0, 1);
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can give.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "img" || name == "ximg") return Format::img;
    if (name == "png") return Format::png;
    if (name == "pbm") return Format::pbm;
    if (name == "pgm") return Format::pgm;
    if (name == "ppm") return Format::ppm;
    if (name == "pam") return Format::pam;
    return std::nullopt;
}

std::optional<Format> formatOfPath(const std::string &path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext.empty()) return std::nullopt;
    return formatNamed(ext);
}

std::optional<Format> formatOfBytes(const uint8_t *bytes, size_t size) {
    static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= sizeof kPngSignature && std::memcmp(bytes, kPngSignature, sizeof kPngSignature) == 0)
        return Format::png;
    // A GEM header is checked word by word; a netpbm magic number is two
    // letters, so it comes second.
    const int probed = gemimg_probe(bytes, size, nullptr);
    // A GEM kind the codec knows but cannot decode still counts as GEM, so opening it can report
    // its planes.
    if (probed == GEMIMG_OK || probed == GEMIMG_EUNSUPPORTED) return Format::img;
    if (size >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' && std::isspace(bytes[2])) {
        switch (bytes[1]) {
        case '1': case '4': return Format::pbm;
        case '2': case '5': return Format::pgm;
        case '3': case '6': return Format::ppm;
        default: return Format::pam;
        }
    }
    return std::nullopt;
}

bool formatSettled(const uint8_t *bytes, size_t size) {
    constexpr size_t kPngSignatureBytes = 8; // the most any magic number but a GEM header's takes
    if (formatOfBytes(bytes, size)) return true;
    // From 8 bytes on, PNG and netpbm are ruled out, so only a GEM header the probe calls
    // truncated keeps the answer open; at kSniffBytes the wait ends regardless.
    return size >= kSniffBytes || (size >= kPngSignatureBytes && gemimg_probe(bytes, size, nullptr) != GEMIMG_ETRUNCATED);
}

bool mayStartGem(const uint8_t *bytes, size_t size) {
    // An empty input is not taken for the start of a header.
    return size > 0 && gemimg_probe(bytes, size, nullptr) == GEMIMG_ETRUNCATED;
}

const char *formatTitle(Format f) {
    switch (f) {
    case Format::img: return "GEM";
    case Format::png: return "PNG";
    case Format::pbm: return "PBM";
    case Format::pgm: return "PGM";
    case Format::ppm: return "PPM";
    case Format::pam: return "PAM";
    }
    return "";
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
