// The file formats the tool reads and writes, chosen by file name extension.
#pragma once

#include <optional>
#include <string>

namespace cli {

enum class Format { img, png, pbm, pgm, ppm, pam };

// The format of a file name's extension (case does not matter).
std::optional<Format> formatOfPath(const std::string &path);
// The format named by a word such as "png" or ".png".
std::optional<Format> formatNamed(std::string name);
// The extension without the dot: "img", "png", ...
const char *extensionOf(Format f);
inline bool isNetpbm(Format f) { return f == Format::pbm || f == Format::pgm || f == Format::ppm || f == Format::pam; }

inline constexpr const char *kFormatList = "img, png, pbm, pgm, ppm, pam";

} // namespace cli
