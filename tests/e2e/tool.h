// Running the gemimg binary and reading what it wrote, for the end-to-end
// tests.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace e2e {

using testing_support::Bytes;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Single-quoted for the shell.
std::string quote(const std::string &s);
inline std::string quote(const std::filesystem::path &p) { return quote(p.string()); }

// Runs `gemimg ARGS` (ARGS already quoted) with GEMIMG_FILTER unset unless
// `environment` sets it ("GEMIMG_FILTER=... "), capturing both streams in
// files of `scratch`.
Outcome gemimg(const std::string &args, const std::filesystem::path &scratch, const std::string &environment = "");

// The shell around a run of the tool.
struct Shell {
    std::string before;                // shell text before the tool: "cat FILE | ", "ulimit -n 3; ", "timeout 60 "
    std::string environment;           // "NAME=value ..."
    std::string input = "< /dev/null"; // the tool's standard input; empty keeps what `before` pipes in
    std::string output;                // the tool's standard output ("> /dev/full"); empty captures it
    std::string after;                 // shell text after the tool's command ("; wait"); the status is then its
};
Outcome gemimg(const std::string &args, const std::filesystem::path &scratch, const Shell &shell);

// Converts in to out with the tool, `options` before the files; fails the
// test (a fatal failure) when it does not succeed or leaves no output.
void convert(const std::filesystem::path &in, const std::filesystem::path &out,
             const testing_support::ScratchDir &dir, const std::string &options = "");

// The bytes of a string.
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// "setpriv ... " that runs what follows as the user nobody when the tests
// run as root, else nothing: for checks that root's rights would defeat.
std::string unprivileged();

// A run of the tool as a child process the test controls: started with
// GEMIMG_FILTER unset, the default action for every signal, no descriptor
// but standard input from stdinPath, standard output into stdoutFd
// (captured when -1) and standard error (captured); `launcher` are the
// words of a command that runs the tool ("prlimit", "--nofile=4").
class Child {
public:
    Child(const std::vector<std::string> &args, const std::filesystem::path &workDir, int stdoutFd = -1,
          const std::string &stdinPath = "/dev/null", const std::vector<std::string> &environment = {},
          const std::vector<std::string> &launcher = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end: the raw wait status, the peak resident memory in
    // KiB, and what the tool wrote.
    int wait();
    long peakKib() const { return peakKib_; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    testing_support::ScratchDir files_; // the captured streams, apart from the test's files
    std::filesystem::path outFile_, errFile_;
    pid_t pid_ = -1;
    long peakKib_ = 0;
    std::string out_, err_;
};

// The tool binary, and the filter module the tests that drive the filter load.
std::string toolPath();
std::string modulePath();

// A picture as RGB, 3 bytes a pixel, rows top first.
struct Rgb {
    int width = 0;
    int height = 0;
    Bytes pixels;
    bool operator==(const Rgb &) const = default;
};

// Reads a raw PPM (P6, maximum 255). False when the file is not one.
bool readPpm(const std::filesystem::path &file, Rgb &out);

// The picture of a GEM file as the filter itself decodes it.
Rgb gemPicture(const std::filesystem::path &file);

// What a PNG file says about itself.
struct PngFacts {
    bool ok = false;
    int width = 0, height = 0, bitDepth = 0, colourType = -1;
    std::vector<PaletteEntry> palette; // from PLTE (reserved byte 0)
    bool hasPhys = false;
    uint32_t xPerMetre = 0, yPerMetre = 0;
    int unit = -1;
};
PngFacts readPngFacts(const std::filesystem::path &file);

// The form the tool writes a picture's PNG in, from its pixels alone: more
// than 256 colours are 8-bit RGB; greys are grey at the fewest bits whose
// levels hold them, where that is no more than a palette's (black and white
// alone 1-bit grey, more than 16 greys 8-bit grey); else a palette of the
// fewest bits (1, 2, 4, 8) that holds the colours.
struct PngForm {
    int colourType = -1, bitDepth = 0;
};
PngForm smallestPngForm(const Rgb &picture);

// Empty when facts' palette holds every colour of the picture, each entry
// once, and no more than its depth can index; else what is wrong.
std::string paletteProblem(const PngFacts &facts, const Rgb &picture);

// Writes a PNG from rows already in the PNG's own layout.
struct PngPicture {
    int width = 0, height = 0, bitDepth = 8, colourType = 0;
    bool interlaced = false;
    std::vector<PaletteEntry> palette;
    Bytes paletteAlpha;      // tRNS for palette images
    int transparentGrey = -1; // tRNS for grey images
    int physDpi = 0;         // pHYs in pixels per metre for this dpi; 0 for none
    std::vector<Bytes> rows;
};
void writePng(const std::filesystem::path &file, const PngPicture &picture);

// The files a folder holds, by name, sorted.
std::vector<std::string> listFolder(const std::filesystem::path &dir);

} // namespace e2e
