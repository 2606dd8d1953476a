/*
 * Builds the inputs for the magic checks and the codec's own answers to compare with. Manifest
 * rows become named test cases, while generated headers, disk images, noise and DEGAS pictures
 * supply the counterexamples. magicInputs joins them into one list, a caller works out one verdict
 * per entry in the same order, and checkMagicAgainstProbe compares those verdicts with the
 * expected flag and with gemimg_probe. The shell helpers at the end serve commands whose output or
 * exit status matters.
 */
#include "support/plugin_inputs.h"

#include <sys/wait.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <random>

#include "gemimg/codec.h"
#include "support/samples.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

std::vector<SampleCase> manifestCases(const fs::path &dir, bool variants) {
    std::vector<SampleCase> out;
    for (const testing_support::Sample &s : testing_support::readManifest(dir)) {
        // The folder prefix tells apart equal file names in the two variant folders: a.img in
        // variants-new becomes variants_new_a_img. GoogleTest accepts only letters, digits and
        // underscores in parameter names, hence the replacement below.
        std::string name = (variants ? dir.filename().string() + "_" : "") + s.file;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        out.push_back(SampleCase{name, dir / s.file, s.rgbSha256, variants ? s.variant : ""});
    }
    return out;
}

} // namespace

std::vector<SampleCase> allSamples() {
    const fs::path dir = testing_support::samplesDir();
    if (dir.empty()) return {};
    std::vector<SampleCase> out = manifestCases(dir, false);
    for (const fs::path &folder : testing_support::variantFolders())
        for (SampleCase &s : manifestCases(folder, true)) out.push_back(std::move(s));
    return out;
}

std::string sampleName(const testing::TestParamInfo<SampleCase> &info) { return info.param.name; }

// GoogleTest finds this by argument-dependent lookup and prints the file name in failure messages
// instead of a dump of the struct.
void PrintTo(const SampleCase &s, std::ostream *os) { *os << s.file.filename().string(); }

// Runs the calls as a chain in which the first failure stops the rest and stays in result. The
// picture fields are filled only once both the info and the size query succeed; before that they
// keep their zeros. A failing decode still leaves rgb at full size and rows set, so a caller can
// look at a partly decoded picture.
CodecPicture codecDecode(const Bytes &bytes) {
    CodecPicture out;
    gemimg_ctx *ctx = gemimg_ctx_new();
    gemimg_set_buffer(ctx, bytes.data(), bytes.size());
    gemimg_info info;
    out.result = gemimg_get_info(ctx, &info);
    size_t size = 0;
    if (out.result == GEMIMG_OK) out.result = gemimg_decoded_size(ctx, GEMIMG_FMT_RGB8, &size);
    if (out.result == GEMIMG_OK) {
        out.width = info.width;
        out.height = info.height;
        out.planes = info.planes;
        out.bitsPerPixel = info.bits_per_pixel;
        out.xDpi = info.x_dpi;
        out.yDpi = info.y_dpi;
        out.rgb.resize(size);
        out.result = gemimg_decode_image(ctx, out.rgb.data(), size, GEMIMG_FMT_RGB8);
        out.rows = gemimg_rows_decoded(ctx);
    }
    gemimg_ctx_free(ctx);
    return out;
}

std::set<uint32_t> coloursOf(const Bytes &rgb) {
    std::set<uint32_t> out;
    // Testing i + 2 leaves out an incomplete pixel at the end and copes with empty input. Bytes 12
    // 34 56 (hex) become 0x123456.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) out.insert(uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]);
    return out;
}

// Tries depths in rising order against 2^planes: 3 colours exceed 2 but fit 4, so the answer is 2,
// and 17 exceed 16, so it is 8. Counts above 256 also give 8, so the caller has to know that the
// picture has a palette.
uint32_t fewestPlanes(size_t colours) {
    for (uint32_t planes : {1u, 2u, 4u}) {
        if (colours <= (size_t{1} << planes)) return planes;
    }
    return 8;
}

std::vector<NotGem> diskImagesAndNoise() {
    ScratchDir dir;
    // Creates a file of the given size, lets the tool format it and returns its bytes. The file
    // name is appended last, so each command must take it as its final argument. In the sfdisk
    // pipeline the status tested is that of sfdisk, the last command.
    const auto made = [&](const std::string &name, const std::string &size, const std::string &command) {
        const fs::path file = dir.path(name);
        const std::string full = "truncate -s " + size + " " + quote(file) + " && " + command + " " + quote(file) +
                                 " >/dev/null 2>&1";
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that
        // yields a value. The file is read even after a failed command.
        EXPECT_EQ(testing_support::run(full), 0) << full;
        return NotGem{name, testing_support::readFile(file)};
    };
    std::vector<NotGem> out;
    out.push_back(made("ext2", "1M", "mkfs.ext2 -q -F -b 1024"));
    out.push_back(made("fat", "1440K", "mkfs.fat"));
    out.push_back(made("mbr", "4M", "echo 'start=2048, type=83' | sfdisk -q"));
    out.push_back(NotGem{"zeros", Bytes(65536, 0)});
    // The fixed seed gives the same sixteen noise blocks on every run, so a false claim can be
    // reproduced.
    std::mt19937 rng(12);
    for (int i = 0; i < 16; ++i) {
        Bytes noise(4096);
        for (uint8_t &b : noise) b = static_cast<uint8_t>(rng());
        out.push_back(NotGem{"random" + std::to_string(i), noise});
    }
    return out;
}

namespace {

// A header of these words, padded with zeros to 64 bytes.
Bytes words(std::initializer_list<uint16_t> ws) { return gemimg_fixtures::words(ws, 64); }

// XIMG at byte 16 (words 8 and 9) and the colour model at byte 20.
constexpr uint16_t kXI = 0x5849, kMG = 0x4D47;

} // namespace

// Gives 18 pictures: three resolutions, each compressed or not, with three first palette words.
// That palette word stands where a GEM header has its length, and the resolution word where it has
// its version.
std::vector<NotGem> degasPictures() {
    std::vector<NotGem> out;
    for (int resolution : {0, 1, 2})
        for (bool compressed : {false, true})
            for (uint16_t first : std::initializer_list<uint16_t>{0x0777, 0x0000, 0x0FFF}) {
                // The top bit marks compression, so resolution 2 compressed is 0x8002.
                const auto word = static_cast<uint16_t>(resolution | (compressed ? 0x8000 : 0));
                Bytes b = gemimg_fixtures::words({word, first, 0x0700, 0x0070, 0x0000, 0x0007, 0x0707, 0x0077, 0x0555, 0x0333,
                                                  0x0733, 0x0373, 0x0773, 0x0337, 0x0737, 0x0377, 0x0000});
                // An uncompressed picture is 2 bytes of resolution, 32 of palette and 32000 of
                // screen, 32034 in all. The fill after the 34 header bytes is a constant, not a
                // real compressed stream.
                b.resize(compressed ? 9000 : 32034, 0x55);
                out.push_back({"degas" + std::to_string(resolution) + (compressed ? "c" : "u") + std::to_string(first),
                               b});
            }
    return out;
}

// The words run in header order: version, header length in words, planes, pattern length, pixel
// width and height, then picture width and height. Values such as 0x0101 or 0x0108 catch a magic
// that compares only the low byte, where they would pass for 1 or 8. In the XIMG cases 59 words
// are 11 before the palette plus 3 for each of 16 colours, which suits 4 planes but not 8.
std::vector<HeaderCase> nearMisses() {
    return {
        {"version0", words({0, 8, 1, 2, 85, 85, 64, 16})},
        {"version0101", words({0x0101, 8, 1, 2, 85, 85, 64, 16})},
        {"version2Plain", words({2, 8, 1, 2, 85, 85, 64, 16})},
        {"words10", words({1, 10, 1, 2, 85, 85, 64, 16})},
        {"words0108", words({1, 0x0108, 1, 2, 85, 85, 64, 16})},
        {"planes3", words({1, 8, 3, 2, 85, 85, 64, 16})},
        {"planes16Plain", words({1, 8, 16, 2, 85, 85, 64, 16})},
        {"planes0101", words({1, 8, 0x0101, 2, 85, 85, 64, 16})},
        {"patternLength0102", words({1, 8, 1, 0x0102, 85, 85, 64, 16})},
        {"ximgModel1", words({1, 59, 4, 2, 85, 85, 64, 16, kXI, kMG, 1})},
        {"ximgWordsDoNotFitPlanes", words({1, 59, 8, 2, 85, 85, 64, 16, kXI, kMG, 0})},
        {"ximgVersion3", words({3, 59, 4, 2, 85, 85, 64, 16, kXI, kMG, 0})},
        {"ximgPlanes3", words({1, 11, 3, 2, 85, 85, 64, 16, kXI, kMG, 0})},
        {"ximgLowercase", words({1, 59, 4, 2, 85, 85, 64, 16, 0x7869, 0x6D67, 0})},
        {"stttWords25", words({1, 25, 4, 2, 85, 85, 64, 16, 0x5354, 0x5454, 16})},
        {"timgVersion1", words({1, 14, 15, 2, 85, 85, 64, 16, 0x5449, 0x4D47, 3})},
        {"hyperPaintWord0081", words({1, 25, 4, 2, 85, 85, 64, 16, 0x0081})},
        {"hyperPaintPlanes8", words({1, 25, 8, 2, 85, 85, 64, 16, 0x0080})},
        {"png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1,
                      0, 0, 0, 1, 8, 2, 0, 0, 0}},
    };
}

// The order is part of the contract, because verdicts are matched to inputs by index. Without a
// sample folder only the counterexamples remain, and checkMagicAgainstProbe then fails on its
// sample count.
std::vector<MagicInput> magicInputs() {
    std::vector<MagicInput> out;
    for (const SampleCase &s : allSamples()) out.push_back({s.name, readFile(s.file), true});
    for (HeaderCase &h : nearMisses()) out.push_back({h.name, std::move(h.bytes), false});
    for (NotGem &f : diskImagesAndNoise()) out.push_back({f.name, std::move(f.bytes), false});
    for (NotGem &f : degasPictures()) out.push_back({f.name, std::move(f.bytes), false});
    return out;
}

void checkMagicAgainstProbe(const std::vector<MagicInput> &inputs, const std::vector<bool> &claimed) {
    // Fatal, because the loop indexes both vectors with the same i.
    ASSERT_EQ(inputs.size(), claimed.size());
    size_t samples = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const MagicInput &in = inputs[i];
        SCOPED_TRACE(in.name);
        const int probe = gemimg_probe(in.bytes.data(), in.bytes.size(), nullptr);
        // For an input that is no sample, only a claim is an error. The probe may accept such
        // bytes without failing the test, since its answer matters only for claimed inputs and
        // samples.
        EXPECT_EQ(claimed[i], in.gem);
        if (claimed[i]) {
            EXPECT_NE(probe, GEMIMG_EFORMAT) << "claims what the probe calls no GEM image";
        }
        if (in.gem) {
            EXPECT_TRUE(probe == GEMIMG_OK || probe == GEMIMG_EUNSUPPORTED) << gemimg_strerror(probe);
            ++samples;
        }
    }
    EXPECT_GT(samples, 0u) << "the shared samples are missing";
}

// Collects standard output only; standard error goes wherever the caller's does unless the command
// redirects it. The status stays -1 when the pipe cannot be opened or a signal ended the shell, so
// it differs from every real exit code.
Output capture(const std::string &command) {
    Output out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer;
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.text.append(buffer.data(), got);
    // Comes after reading to the end, because closing the pipe early could kill a command that is
    // still writing.
    const int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Single quotes stop the shell from expanding anything. A quote inside closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const fs::path &path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace testing_support
