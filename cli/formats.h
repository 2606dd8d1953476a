// The file formats the tool reads and writes: an input's known by its first
// bytes, else by its name's extension; an output's by its extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cli {

enum class Format { img, png, pbm, pgm, ppm, pam };

// The format of a file name's extension (case does not matter; .ximg is a
// GEM name like .img).
std::optional<Format> formatOfPath(const std::string &path);
// The format named by a word such as "png" or ".png".
std::optional<Format> formatNamed(std::string name);

// How many first bytes of a file formatOfBytes() wants to see: its answer is
// final with them, or with the whole file where it is shorter.
inline constexpr size_t kSniffBytes = 64;
// The format the first bytes of a file show: the PNG signature, a netpbm
// magic number (P1 to P7 and a space), or a GEM header of a kind the codec
// reads or knows (gemimg_probe). Nothing where the bytes cannot tell.
std::optional<Format> formatOfBytes(const uint8_t *bytes, size_t size);
// True when more bytes cannot change what formatOfBytes() says of these.
bool formatSettled(const uint8_t *bytes, size_t size);
// True when the bytes are too few to tell but may be the start of a GEM
// header (a file cut in its header).
bool mayStartGem(const uint8_t *bytes, size_t size);
// The extension without the dot: "img", "png", ...
const char *extensionOf(Format f);
inline bool isNetpbm(Format f) { return f == Format::pbm || f == Format::pgm || f == Format::ppm || f == Format::pam; }

inline constexpr const char *kFormatList = "img, png, pbm, pgm, ppm, pam";
// A format's name in messages: "GEM", "PNG", "PBM", ...
const char *formatTitle(Format f);

} // namespace cli
