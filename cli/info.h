// `gemimg info`: what each GEM file's header says, read through the codec
// library from one opening of the file ("-" for standard input).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// One line per file on `out` (a JSON array with `json`), a message on `err`
// for each file that is not a GEM image it can read. Returns the number of
// files that failed.
size_t printInfo(const std::vector<std::string> &files, bool json, std::FILE *out, std::FILE *err);

// A JSON string literal for text: quotes, backslashes and control characters
// (C1 ones too) escaped, a byte that is not part of UTF-8 as the text \xNN
// that displayName() shows, other characters as they are. `info --json` gives
// each file's displayName(), so that every name is told apart and reversible.
std::string jsonString(const std::string &text);

} // namespace cli
