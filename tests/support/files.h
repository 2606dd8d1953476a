// Scratch files, GEM images built byte by byte, and whole loads for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "fixtures/gem_file.h"
#include "gemimg/gemimg.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The bytes of unit, `times` times over.
Bytes repeat(std::initializer_list<uint8_t> unit, size_t times);
// The parts, one after another.
Bytes cat(std::initializer_list<Bytes> parts);

// A fresh directory, removed with everything in it at the end of the scope.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::filesystem::path path(const std::string &name) const { return dir_ / name; }
    std::filesystem::path write(const std::string &name, const Bytes &bytes) const;

private:
    std::filesystem::path dir_;
};

Bytes readFile(const std::filesystem::path &path);

using gemimg_fixtures::HeaderFields;
using gemimg_fixtures::header;
using gemimg_fixtures::image;
using gemimg_fixtures::ximgImage;

struct Row {
    int32_t index;
    int32_t flags;
    Bytes bytes;
};

struct LoadOutcome {
    int32_t infoResult = 0;
    int32_t loadResult = 0;
    FileInfoRecord info{};
    BitmapRecord bitmap{};
    std::vector<Row> rows;
};

struct LoadOptions {
    int32_t readBufferSize = 4096;
    int32_t bitmapBits = 0; // 0: the file's depth
    int32_t order = 0;
    int32_t stopAtRow = -1;       // the callback returns stopResult at this row
    int32_t stopResult = 0;
};

// fltInfo on the file through the kernel, then fltLoad with a callback that
// records every row (its packed bytes only).
LoadOutcome loadImage(const std::filesystem::path &file, const LoadOptions &options = {});

// The rows' bytes, row after row.
std::vector<Bytes> rowBytes(const LoadOutcome &outcome);

// Rows as one byte string, row after row, each (width * bits + 7) / 8 bytes.
Bytes joinRows(const LoadOutcome &outcome);

// The decoded picture as RGB, 3 bytes a pixel, through the bitmap's palette
// (true-colour rows of blue, green and red as they stand).
Bytes toRgb(const LoadOutcome &outcome);

std::string sha256Hex(const Bytes &bytes);

// Runs a shell command; returns its exit status.
int run(const std::string &command);
bool haveCommand(const std::string &name);

// A PBM (P4) image: width, height and packed rows, 1 = black.
struct Pbm {
    int width = 0;
    int height = 0;
    Bytes rows;
};
Bytes encodePbm(const Pbm &pbm);
// A page of noise, solid rows and runs of equal rows, as pbmtogem writes
// line repeats for; keep it at most 1016 wide for pbmtogem.
Pbm randomPage(std::mt19937 &rng, int width, int height);
// Reads a P4 or P1 PBM; false when the bytes are not one.
bool decodePbm(const Bytes &bytes, Pbm &out);

} // namespace testing_support
