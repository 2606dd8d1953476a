/*
 * Builds the seed inputs of the converter check in memory. seedFiles() gathers GEM images from the
 * shared checks and an optional folder, netpbm files spelled out as literals, and PNG files that
 * pngFile() encodes with libpng. cliSeeds() then runs each through checkInput() once per output
 * format and three more times with other settings, nine seeds a file. The PNG pixels come from a
 * fixed starting value, so they are the same on every run.
 */
#include "fuzz/cli_seeds.h"

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <png.h>

#include "checks/seeds.h"
#include "fuzz/cli_check.h"

namespace cli_check {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

struct PngSeed {
    int width, height, depth, colourType;
    bool interlaced;
    int paletteSize; // palette images
    bool alpha;      // tRNS for palette images
};

// libpng calls this for each piece of output; the pieces are joined in the Bytes that
// png_set_write_fn() was given.
void appendBytes(png_structp png, png_bytep data, size_t length) {
    auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng's error callback must not return, so this jumps back to the setjmp in encode().
[[noreturn]] void pngFailed(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The libpng calls, apart from anything a jump back would skip.
bool encode(png_structp png, png_infop info, const PngSeed *s, png_colorp palette, png_bytep alpha, png_bytepp rows) {
    // setjmp gives 0 when first called and 1 after pngFailed() jumps, so a libpng error leaves as
    // false.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(s->width), static_cast<png_uint_32>(s->height), s->depth,
                 s->colourType, s->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (s->colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette, s->paletteSize);
        if (s->alpha) png_set_tRNS(png, info, alpha, s->paletteSize, nullptr);
    }
    // 3937 pixels a metre are 100 dots per inch.
    png_set_pHYs(png, info, 3937, 3937, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    // Also makes the Adam7 passes itself, so the rows are given whole for interlaced images too.
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

Bytes pngFile(const PngSeed &s) {
    const int channels = s.colourType == PNG_COLOR_TYPE_RGB ? 3
                         : s.colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                    : 1;
    // Rows round up to whole bytes: 11 pixels of 1 bit take (11 + 7) / 8 = 2.
    const size_t rowBytes = (static_cast<size_t>(s.width) * static_cast<size_t>(channels * s.depth) + 7) / 8;
    std::vector<Bytes> pixels(static_cast<size_t>(s.height), Bytes(rowBytes));
    uint32_t v = 12345;
    for (auto &row : pixels)
        for (auto &b : row) b = static_cast<uint8_t>((v = v * 1103515245 + 12345) >> 16);
    // A 4-colour palette at depth 4 needs the mask 0x33, which holds both nibbles of a byte to 0
    // to 3. The 256 colours at depth 8 and the 2 at depth 1 have an entry for each index, so those
    // bytes stay as they are.
    if (s.colourType == PNG_COLOR_TYPE_PALETTE) // indexes inside the palette
        for (auto &row : pixels)
            for (auto &b : row) b &= static_cast<uint8_t>(s.paletteSize >= 16 || s.depth == 1 ? 0xFF : 0x33);
    // These point into pixels, which must not be resized before encode() is done.
    std::vector<png_bytep> rows;
    for (auto &row : pixels) rows.push_back(row.data());
    std::vector<png_color> palette;
    Bytes alpha;
    for (int i = 0; i < s.paletteSize; ++i) {
        // The casts wrap: entry 7 has red 259 - 256 = 3, and at entry 16 alpha is back at 255.
        palette.push_back(png_color{static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i * 11), static_cast<uint8_t>(i * 5)});
        alpha.push_back(static_cast<uint8_t>(255 - i * 16));
    }
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendBytes, nullptr);
    const bool ok = encode(png, info, &s, palette.data(), alpha.data(), rows.data());
    png_destroy_write_struct(&png, &info);
    // After an error, out may hold part of a file, so it is dropped for an empty one.
    return ok ? out : Bytes{};
}

Bytes readFile(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

std::vector<SeedFile> seedFiles(const std::string &gemFolder) {
    std::vector<SeedFile> files;
    for (const auto &f : gemimg_checks::validImages()) files.push_back({"gem-" + f.name, "img", f.bytes});
    // Pictures without pixels, and one a record short.
    files.push_back({"gem-width0", "img", gemimg_checks::gemHeader(8, 1, 1, 0, 3)});
    files.push_back({"gem-height0", "img", gemimg_checks::gemHeader(8, 4, 2, 9, 0)});
    Bytes cut = gemimg_checks::gemHeader(8, 1, 1, 16, 2);
    cut.insert(cut.end(), {0x82, 0x80, 0x01});
    files.push_back({"gem-truncated", "img", cut});
    if (!gemFolder.empty()) {
        // With ec, a folder that cannot be opened adds no files instead of throwing.
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(gemFolder, ec))
            if (e.path().extension() == ".img") files.push_back({"sample-" + e.path().stem().string(), "img", readFile(e.path())});
    }

    // A binary row takes whole bytes, so the 10 pixels of p4 need two; p5-wide has a maximum above
    // 255 and so two bytes a sample.
    const std::pair<const char *, std::string> netpbm[] = {
        {"p1", "P1\n# plain\n5 2\n1 0 1 0 1\n01010\n"},
        {"p2", "P2 3 2 15 0 15 5 7 8 9\n"},
        {"p3", "P3 2 1 255 1 2 3 250 251 252\n"},
        {"p4", std::string("P4\n10 2\n") + char(0xA8) + char(0x50) + char(0xFF) + char(0x00)},
        {"p5", std::string("P5\n3 1\n15\n") + char(0) + char(15) + char(5)},
        {"p5-wide", std::string("P5 2 1 65535\n") + "\x01\x02\xFF\xFF"},
        {"p6", std::string("P6 2 1 255\n") + "\x01\x02\x03\xFA\xFB\xFC"},
        {"p7-rgb", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x01\x02\x03\xFA\xFB\xFC"},
        {"p7-rgba", "P7\nWIDTH 1\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nENDHDR\n\x01\x02\x03\x80\xFA\xFB\xFC\x00"},
        {"p7-grey-alpha", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nENDHDR\n\x10\x80\xF0\xFF"},
        {"p7-bw", std::string("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n") + '\x01' + '\x00' + '\x01'},
        {"p5-width0", "P5\n0 28\n8\n"},
        {"p4-width0", "P4\n0 5\n"},
        {"p6-height0", "P6\n5 0\n255\n"},
        {"p7-width0", "P7\nWIDTH 0\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nENDHDR\n"},
        {"p5-truncated", "P5\n4 4\n255\n\x01\x02\x03"},
    };
    // All variants go by "pam", so their first input byte is the same 5, and the P1 to P7 at the
    // start of the file tells them apart.
    for (const auto &[name, bytes] : netpbm) files.push_back({name, "pam", text(bytes)});

    // Widths such as 9 pixels at 1 bit leave the last byte of a row partly used, and
    // png-palette4-short has 4 colours where the depth allows 16.
    const std::pair<const char *, PngSeed> pngs[] = {
        {"png-palette1", {9, 3, 1, PNG_COLOR_TYPE_PALETTE, false, 2, false}},
        {"png-palette2", {7, 2, 2, PNG_COLOR_TYPE_PALETTE, false, 4, true}},
        {"png-palette4-short", {5, 3, 4, PNG_COLOR_TYPE_PALETTE, false, 4, false}},
        {"png-palette8", {4, 2, 8, PNG_COLOR_TYPE_PALETTE, false, 256, true}},
        {"png-grey1", {11, 2, 1, PNG_COLOR_TYPE_GRAY, false, 0, false}},
        {"png-grey2", {5, 2, 2, PNG_COLOR_TYPE_GRAY, false, 0, false}},
        {"png-grey8", {6, 3, 8, PNG_COLOR_TYPE_GRAY, false, 0, false}},
        {"png-grey16", {3, 2, 16, PNG_COLOR_TYPE_GRAY, false, 0, false}},
        {"png-grey-alpha", {3, 2, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, 0, false}},
        {"png-rgb", {4, 3, 8, PNG_COLOR_TYPE_RGB, false, 0, false}},
        {"png-rgb16", {2, 2, 16, PNG_COLOR_TYPE_RGB, false, 0, false}},
        {"png-rgba", {3, 3, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, 0, false}},
        {"png-rgb-interlaced", {13, 9, 8, PNG_COLOR_TYPE_RGB, true, 0, false}},
        {"png-palette4-interlaced", {10, 10, 4, PNG_COLOR_TYPE_PALETTE, true, 4, false}},
    };
    for (const auto &[name, seed] : pngs) files.push_back({name, "png", pngFile(seed)});
    return files;
}

std::vector<Seed> cliSeeds(const std::string &gemFolder) {
    std::vector<Seed> seeds;
    // The names must be ones of kCheckFormats, since checkInput() turns an unknown one into index
    // 0.
    const char *outputs[] = {"img", "png", "pbm", "pgm", "ppm", "pam"};
    for (const SeedFile &f : seedFiles(gemFolder)) {
        for (const char *to : outputs)
            seeds.push_back({f.name + "-to-" + to, checkInput(f.format, to, f.bytes)});
        seeds.push_back({f.name + "-to-pbm-dither", checkInput(f.format, "pbm", f.bytes, true, 60)});
        seeds.push_back({f.name + "-to-img-1", checkInput(f.format, "img", f.bytes, false, 50, true)});
        seeds.push_back({f.name + "-to-img-1-dither", checkInput(f.format, "img", f.bytes, true, 40, true)});
    }
    return seeds;
}

} // namespace cli_check
