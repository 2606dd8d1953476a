/*
 * Builds the starting inputs for the load and save checks by assembling image files byte by byte.
 * partOf makes the records of one plane, linesOf and repeatedLines string them into pixel data,
 * and the header functions supply what goes in front. validImages and badImages join the two into
 * named files, loadSeeds pairs those with read settings, and roundtripSeeds describes pictures to
 * save instead. Everything comes from constants, so each call gives the same inputs in the same
 * order.
 */
#include "checks/seeds.h"

#include <string>

#include "fixtures/gem_file.h"


namespace gemimg_checks {
namespace {

constexpr uint16_t kPlaneCounts[] = {1, 2, 4, 8};

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat(const Bytes &b, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Keeps the low byte only; callers rely on larger values wrapping.
uint8_t u8(size_t v) { return static_cast<uint8_t>(v); }

// n bytes counting up from first.
Bytes counting(size_t n, uint8_t first) {
    Bytes b;
    // The step is 37, so neighbouring bytes always differ, and as 37 is odd, all 256 values appear
    // before one returns. From 0 the bytes run 0, 37, 74, 111, 148, 185, 222, 3.
    for (size_t i = 0; i < n; ++i) b.push_back(u8(first + i * 37));
    return b;
}

// A literal run of n bytes counting up from first.
Bytes literal(size_t n, uint8_t first) { return Bytes{0x80, u8(n)} + counting(n, first); }

// Stays within 0 to 1000: entry 3, component 2 gives (1191 + 422) % 1001 = 612.
uint16_t rampRgb(int entry, int component) { return static_cast<uint16_t>((entry * 397 + component * 211) % 1001); }
// Goes well past 1000 and wraps at 16 bits: entry 1, component 2 gives 41000, and entry 66,
// component 0 gives 66000 - 65536 = 464.
uint16_t wildRgb(int entry, int component) { return static_cast<uint16_t>(entry * 1000 + component * 20000); }

size_t planeBytesOf(uint16_t width) { return (width + 7u) / 8u; }
// Each plane is rounded up to whole bytes on its own, so 8 planes of 13 pixels take 8 × 2 = 16
// bytes, not 13.
size_t lineBytesOf(uint16_t planes, uint16_t width) { return planes * planeBytesOf(width); }

// The records of one plane (or chunky line) of n bytes, of one record kind;
// r varies them from line to line.
Bytes partOf(const std::string &kind, size_t n, size_t r) {
    if (kind == "solid") {
        // The split between set and clear bytes moves with r. For n = 5, r = 0 gives 0x05, r = 1
        // gives 0x85 and r = 2 gives 0x84 0x01. An empty half is left out, because 0x00 and 0x80
        // start other records. n has to stay below 128 to fit the seven count bits.
        const size_t set = (r * 5u) % (n + 1);
        Bytes out;
        if (set) out.push_back(u8(0x80 | set));
        if (n - set) out.push_back(u8(n - set));
        return out;
    }
    // The second byte counts repeats of a pattern whose length comes from the header, so the
    // pattern kinds need headers with pattern lengths 1, 2 and 3 to match.
    if (kind == "pattern1") return Bytes{0x00, u8(n), u8(0x11 * (r + 1))};
    if (kind == "pattern2") return Bytes{0x00, u8(n / 2), 0xAB, u8(r)}; // n is even for these widths
    if (kind == "pattern3") return Bytes{0x00, u8(n / 3), 0x12, 0x34, u8(r)}; // n is a multiple of 3
    if (kind == "literal") return literal(n, u8(r));
    // The first literal has length zero and adds no pixels; the second fills the plane.
    if (kind == "empty-literal") return Bytes{0x80, 0x00} + literal(n, u8(r));
    // Two set bytes, four ignored bytes, a literal of one and one clear byte make 4, and the last
    // literal supplies the other n - 4.
    if (kind == "mixed") // n is 5 or more
        return Bytes{0x82, 0x00, 0x00, 0x12, 0x34, 0x80, 0x01, u8(r), 0x01} + literal(n - 4, 0x5A);
    if (kind == "ignored") // four ignored bytes at the start and inside the plane
        return Bytes{0x00, 0x00, 0x12, 0x34, 0x81, 0x00, 0x00, 0xFF, 0x05} + literal(n - 1, u8(r));
    // Records that run past the end of the plane and are cut there.
    if (kind == "cut-solid") return Bytes{u8(0x80 | (n + 3))};
    // The two extra bytes are present in the file, so the reader has to consume them even though
    // they fall outside the plane.
    if (kind == "cut-literal") return literal(n + 2, u8(r));
    if (kind == "cut-pattern") return Bytes{0x00, u8(n + 1), u8(0x21 + r)};
    return {};
}

// Lines of one record kind for an image of planes × width, height rows,
// each plane its own run of records.
Bytes linesOf(const std::string &kind, uint16_t planes, uint16_t width, uint16_t height) {
    // The index r * planes + p numbers the planes through the whole image, so planes of one row
    // differ as well: with 4 planes, row 2, plane 1 gets 9. A kind that partOf doesn't know adds
    // no bytes and raises no error.
    Bytes out;
    for (uint16_t r = 0; r < height; ++r)
        for (uint16_t p = 0; p < planes; ++p) out = out + partOf(kind, planeBytesOf(width), r * planes + p);
    return out;
}

// Rows 0 and 1 as one line used `copies` times, then plain lines up to the
// height (none when the repeat reaches past it).
Bytes repeatedLines(uint16_t planes, uint16_t width, uint16_t height, uint8_t copies, uint16_t at) {
    const size_t n = planeBytesOf(width);
    Bytes out;
    uint16_t r = 0;
    while (r < height) {
        if (r == at) {
            out = out + Bytes{0x00, 0x00, 0xFF, copies} + repeat(literal(n, 0xC3), planes);
            // Counts of 0 and 1 both stand for a single row, and r must move on or the loop would
            // never end. With height 6, at 1 and copies 2, the repeated line covers rows 1 and 2,
            // and rows 3 to 5 follow as plain lines.
            r = static_cast<uint16_t>(r + (copies > 1 ? copies : 1));
        } else {
            out = out + repeat(literal(n, u8(r)), planes);
            ++r;
        }
    }
    return out;
}

std::string planesName(uint16_t planes) { return "p" + std::to_string(planes); }

} // namespace

Bytes gemHeader(uint16_t words, uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height) {
    return gemimg_fixtures::header({1, words, planes, patternLength, 85, 85, width, height});
}

Bytes ximgHeader(uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height,
                 uint16_t (*rgb)(int, int)) {
    // Three words for each of the 2^planes palette entries. With 4 planes that is 48, which with
    // the 8 basic words and 3 for the signature and the word after it makes a header of 59 words.
    std::vector<uint16_t> words;
    for (int i = 0; i < 1 << planes; ++i)
        for (int c = 0; c < 3; ++c) words.push_back(rgb(i, c));
    return gemimg_fixtures::ximgHeader({1, 8, planes, patternLength, 85, 85, width, height}, words);
}

namespace {

// Stores v high byte first. at is a byte offset, not a word index, and both bytes must already
// exist, since b isn't grown.
Bytes withWord(Bytes b, size_t at, uint16_t v) {
    b[at] = u8(v >> 8);
    b[at + 1] = u8(v);
    return b;
}

} // namespace

Bytes bareXimgHeader(uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height) {
    // The length word at offset 2 becomes 11: 8 basic words and the 6 bytes added here.
    return withWord(gemHeader(8, planes, patternLength, width, height), 2, 11) + Bytes{'X', 'I', 'M', 'G', 0, 0};
}

namespace {

// 16 ST palette words; ste sets the STE's extra bit of some.
Bytes stPalette(bool ste) {
    Bytes b;
    // The mask keeps each of the three digits at 7 or less, and 0x808 sets the top bit of two of
    // them. Entry 9 is 0x123 × 9 = 0xA3B, masked to 0x233, and with ste it is 0xA3B again.
    for (int i = 0; i < 16; ++i) gemimg_fixtures::putWord(b, static_cast<uint16_t>((i * 0x123) & 0x777) | (ste && i % 3 == 0 ? 0x808 : 0));
    return b;
}

Bytes hyperPaintHeader(uint16_t planes, uint16_t width, uint16_t height, bool ste) {
    Bytes b = gemHeader(9, planes, 1, width, height);
    // The length counts 9 words and the 16 palette words, which are there whatever the number of
    // planes.
    b = withWord(b, 2, 25);
    b = withWord(b, 16, 0x0080);
    return b + stPalette(ste);
}

Bytes stttHeader(uint16_t width, uint16_t height) {
    // 27 words are 8 basic ones, 2 for the signature, the colour count at byte 20 and 16 palette
    // words.
    Bytes b = withWord(gemHeader(8, 4, 1, width, height), 2, 27) + Bytes{'S', 'T', 'T', 'T'};
    gemimg_fixtures::putWord(b, 16);
    return b + stPalette(false);
}

Bytes timgHeader(uint16_t patternLength, uint16_t width, uint16_t height) {
    // Version 3 and a length of 14 words: 8 basic, 2 for the signature and the 4 below. The 15
    // planes make a line of 9 to 16 pixels 15 × 2 = 30 bytes long.
    Bytes b = withWord(withWord(gemHeader(8, 15, patternLength, width, height), 0, 3), 2, 14) +
              Bytes{'T', 'I', 'M', 'G'};
    for (uint16_t w : {uint16_t{3}, uint16_t{5}, uint16_t{5}, uint16_t{5}}) gemimg_fixtures::putWord(b, w);
    return b;
}

// A 9-word header whose ninth word is `ninth`.
Bytes ninthWordHeader(uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height, uint16_t ninth) {
    return withWord(gemHeader(9, planes, patternLength, width, height), 16, ninth);
}

} // namespace

// Each header carries its right length, followed by the neighbouring lengths that must be refused.
// The plain kinds list 7 but not 9, and the nine-word kinds 10 but not 8, because plain headers of
// both 8 and 9 words are valid.
std::vector<KindHeader> everyKindHeaders() {
    return {
        {"plain", gemHeader(8, 1, 1, 8, 1), {7}},
        {"plain-p2", gemHeader(8, 2, 1, 8, 1), {7}},
        {"plain-grey", ninthWordHeader(4, 1, 8, 1, 1), {10}},
        {"ventura", ninthWordHeader(1, 3, 8, 1, 3), {10}},
        {"ximg-p4", ximgHeader(4, 1, 8, 1, rampRgb), {58, 60}},
        {"ximg-p2", ximgHeader(2, 1, 8, 1, rampRgb), {22, 24}},
        {"ximg-bare-p24", bareXimgHeader(24, 3, 8, 1), {10, 12}},
        {"ximg-bare-p16", bareXimgHeader(16, 2, 8, 1), {10, 12}},
        {"hyperpaint", hyperPaintHeader(2, 8, 1, false), {24, 26}},
        {"sttt", stttHeader(8, 1), {26, 28}},
        {"timg", timgHeader(1, 8, 1), {13, 15}},
    };
}

// Sizes are picked to suit the records: 37 pixels give the 5 bytes a plane that "mixed" needs, 16
// give 2 for "pattern2" and 24 give 3 for "pattern3". In "timg-runs" the records add up to 32 + 18
// + 19 + 4 + 17 = 90 bytes, which is 3 lines of 30; the kept run there stores its count less one.
std::vector<ImageFile> validImages() {
    std::vector<ImageFile> out;
    for (uint16_t planes : kPlaneCounts) {
        const std::string p = planesName(planes);
        for (const char *kind : {"solid", "pattern1", "literal", "empty-literal", "mixed", "ignored"})
            out.push_back({std::string(kind) + "-" + p, gemHeader(8, planes, 1, 37, 5) + linesOf(kind, planes, 37, 5)});
        out.push_back({"pattern2-" + p, gemHeader(8, planes, 2, 16, 4) + linesOf("pattern2", planes, 16, 4)});
        out.push_back({"pattern3-" + p, gemHeader(8, planes, 3, 24, 4) + linesOf("pattern3", planes, 24, 4)});
        for (uint8_t copies : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{255}})
            out.push_back({"repeat" + std::to_string(copies) + "-" + p,
                           gemHeader(8, planes, 1, 12, 6) + repeatedLines(planes, 12, 6, copies, 1)});
        // The repeat starts at row 4 and asks for 9 rows where just 2 are left.
        out.push_back({"repeat-past-end-" + p, gemHeader(8, planes, 1, 12, 6) + repeatedLines(planes, 12, 6, 9, 4)});
        out.push_back({"nine-words-" + p, gemHeader(9, planes, 1, 37, 3) + linesOf("mixed", planes, 37, 3)});
        out.push_back({"ximg-" + p, ximgHeader(planes, 1, 13, 3, rampRgb) + linesOf("literal", planes, 13, 3)});
        out.push_back({"ximg-wild-" + p, ximgHeader(planes, 2, 16, 2, wildRgb) + linesOf("pattern2", planes, 16, 2)});
        // A plane of 2000 pixels is 250 bytes. The line used for rows 0 and 1 has 127 clear bytes
        // and 123 of 0xAA; row 2 has 125 set bytes and 125 of 0x55. 127 is the longest run a solid
        // record can hold.
        out.push_back({"wide-" + p, gemHeader(8, planes, 1, 2000, 3) + Bytes{0x00, 0x00, 0xFF, 0x02} +
                                        repeat(Bytes{0x7F, 0x00, 0x7B, 0xAA}, planes) +
                                        repeat(Bytes{0xFD, 0x00, 0x7D, 0x55}, planes)});
        for (const char *kind : {"cut-solid", "cut-literal", "cut-pattern"})
            out.push_back({std::string(kind) + "-" + p, gemHeader(8, planes, 1, 16, 2) + linesOf(kind, planes, 16, 2)});
    }
    // The other kinds of header, each with what its pixels need.
    for (uint16_t planes : {uint16_t{1}, uint16_t{2}, uint16_t{4}}) {
        out.push_back({"hyperpaint-" + planesName(planes),
                       hyperPaintHeader(planes, 40, 3, false) + linesOf("mixed", planes, 40, 3)});
    }
    out.push_back({"hyperpaint-ste-p4", hyperPaintHeader(4, 12, 2, true) + linesOf("literal", 4, 12, 2)});
    out.push_back({"sttt-p4", stttHeader(40, 3) + linesOf("mixed", 4, 40, 3)});
    out.push_back({"grey-p4", ninthWordHeader(4, 1, 37, 3, 1) + linesOf("literal", 4, 37, 3)});
    out.push_back({"ninth-word-7-p4", ninthWordHeader(4, 1, 37, 2, 7) + linesOf("solid", 4, 37, 2)});
    out.push_back({"version-2-p1", withWord(gemHeader(8, 1, 1, 37, 2), 0, 2) + linesOf("literal", 1, 37, 2)});
    out.push_back({"ximg-bare-p8", bareXimgHeader(8, 1, 9, 2) + linesOf("literal", 8, 9, 2)});
    // True colour. A 16-plane line holds 2 bytes for every pixel of the width
    // rounded up to 8; a 24-plane one 3 for the width rounded up to 16, or to
    // 8 where the records end there.
    out.push_back({"ximg16", bareXimgHeader(16, 2, 13, 3) + repeat(literal(32, 0x41), 3)});
    // 5 pixels round up to 16, so a line is 48 bytes: first a pattern of 3 bytes used 16 times,
    // then a literal of 48.
    out.push_back({"ximg24", bareXimgHeader(24, 3, 5, 2) + Bytes{0x00, 16, 0xFF, 0x80, 0x01} + literal(48, 7)});
    // 17 pixels round up to 24 for 72 bytes, where rounding to 16 would want 32 pixels and 96
    // bytes.
    out.push_back({"ximg24-rounded-8", bareXimgHeader(24, 3, 17, 3) + repeat(literal(72, 9), 3)});
    // 32 planes take 4 bytes a pixel with no rounding of the width: 7 × 4 = 28.
    out.push_back({"ximg32", bareXimgHeader(32, 4, 7, 2) + literal(28, 3) + Bytes{0x00, 7, 0x00, 0x10, 0x20, 0x30}});
    // Ventura counts solid and literal runs in pixels of 3 bytes.
    out.push_back({"ventura", ninthWordHeader(1, 3, 6, 2, 3) +
                                  repeat(Bytes{0x82, 0x80, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2)});
    // TIMG's records run on over planes and lines: a literal of 256 bytes
    // over 8 lines of 30, and bytes kept from the line above.
    out.push_back({"timg", timgHeader(1, 16, 10) + Bytes{0x00, 0x00, 0xFF, 0x02, 0x80, 0x00} + counting(256, 0x5B) +
                               Bytes{0x00, 0x00, 0x0D}});
    // A solid run into the next line, a pattern of 2, a literal into the
    // next line, bytes kept from the line above, then zeros: 3 lines of 30.
    out.push_back({"timg-runs", timgHeader(2, 9, 3) + Bytes{0xA0, 0x00, 0x09, 0x12, 0x34, 0x80, 0x13} +
                                    counting(0x13, 0x77) + Bytes{0x00, 0x00, 0x03, 0x11}});
    return out;
}

std::vector<ImageFile> badImages() {
    std::vector<ImageFile> out;
    const Bytes lines = linesOf("literal", 1, 16, 2);
    for (uint16_t words : {uint16_t{0}, uint16_t{1}, uint16_t{7}, uint16_t{10}, uint16_t{0xFFFF}}) {
        Bytes b = gemHeader(8, 1, 1, 16, 2) + lines;
        b[2] = u8(words >> 8);
        b[3] = u8(words);
        out.push_back({"header-words-" + std::to_string(words), b});
    }
    // Headers one word off the rule of each kind.
    for (const KindHeader &k : everyKindHeaders()) {
        for (uint16_t words : k.refusedLengths) {
            Bytes b = withWord(k.header, 2, words);
            // Pads the file up to the length it now claims, so that a refusal comes from the
            // length and not from a short file. A 25-word header claiming 26 grows from 50 to 52
            // bytes; one claiming less is not cut.
            b.resize(std::max<size_t>(b.size(), 2 * size_t{words}), 0);
            out.push_back({"off-by-one-" + k.name + "-" + std::to_string(words), b + Bytes(64, 0x81)});
        }
    }
    for (uint16_t planes : kPlaneCounts) {
        const std::string p = planesName(planes);
        out.push_back({"width0-" + p, gemHeader(8, planes, 1, 0, 3) + Bytes{0x80, 0x00}});
        out.push_back({"height0-" + p, gemHeader(8, planes, 1, 8, 0) + Bytes{0x81}});
        // A plane here is 8192 bytes, while the few records supply far less, so the data ends long
        // before the picture does.
        out.push_back({"width65535-" + p, gemHeader(8, planes, 1, 65535, 2) +
                                              repeat(Bytes{0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xA5}, 4)});
        out.push_back({"height65535-" + p, gemHeader(8, planes, 1, 8, 65535) +
                                               repeat(Bytes{0x00, 0x00, 0xFF, 0xFF, 0x80, 0x01, 0x3C}, planes)});
        out.push_back({"both65535-" + p, gemHeader(8, planes, 65535, 65535, 65535) + Bytes{0x00, 0x01, 0x42, 0x42}});
        // With a pattern length of 0 each record repeats an empty pattern, so 300 of them use up
        // input without producing a pixel.
        out.push_back({"pattern0-" + p, gemHeader(8, planes, 0, 8, 2) + repeat(Bytes{0x00, 0x05}, 300) + Bytes{0x01}});
        out.push_back({"pattern65535-" + p, gemHeader(8, planes, 65535, 65535, 1) + Bytes{0x00, 0x01} + repeat(Bytes{0x5A}, 300)});
        // For 8 planes n is 16, against 2 bytes in a plane. With one plane the two are equal, so
        // the record fits exactly.
        const size_t n = lineBytesOf(planes, 16);
        // A record of the whole line, cut at the end of the first plane.
        out.push_back({"spanning-solid-" + p, gemHeader(8, planes, 1, 16, 2) + Bytes{u8(0x80 | n)}});
        out.push_back({"spanning-literal-" + p, gemHeader(8, planes, 1, 16, 2) + literal(n, 1)});
        // This file and the next two consist of records that yield no pixels, so a reader must
        // stop on running out of input and not wait for a finished line.
        out.push_back({"endless-empty-literal-" + p, gemHeader(8, planes, 1, 16, 2) + repeat(Bytes{0x80, 0x00}, 2000)});
        out.push_back({"endless-ignored-" + p, gemHeader(8, planes, 1, 16, 2) + repeat(Bytes{0x00, 0x00, 0x00, 0x00}, 1000)});
        out.push_back({"endless-repeat-" + p, gemHeader(8, planes, 1, 16, 2) + repeat(Bytes{0x00, 0x00, 0xFF, 0x05}, 1000)});
        out.push_back({"header-only-" + p, gemHeader(8, planes, 1, 16, 4)});
        out.push_back({"ximg-header-only-" + p, ximgHeader(planes, 1, 16, 4, rampRgb)});
        Bytes ximgShort = ximgHeader(planes, 1, 16, 4, rampRgb);
        // Three bytes off the end cut the palette in the middle of a word.
        ximgShort.resize(ximgShort.size() - 3);
        out.push_back({"ximg-palette-cut-" + p, ximgShort});
        Bytes notXimg = ximgHeader(planes, 1, 16, 1, rampRgb) + literal(n, 9);
        // The signature starts at byte 16, so byte 19 is its last letter.
        notXimg[19] = 'H';
        out.push_back({"ximg-signature-wrong-" + p, notXimg});
        Bytes model = ximgHeader(planes, 1, 16, 1, rampRgb) + literal(n, 9);
        model[21] = 1;
        out.push_back({"ximg-model-1-" + p, model});
    }
    out.push_back({"planes-3", gemHeader(8, 3, 1, 8, 1) + Bytes{0x02}});
    out.push_back({"planes-12", gemHeader(8, 12, 1, 8, 1) + Bytes{0x02}});
    out.push_back({"planes-16", gemHeader(8, 16, 2, 8, 1) + Bytes{0x02}});
    // The low byte alone would read as one plane, so this catches a test that looks at just half
    // of the word.
    out.push_back({"planes-0x0101", gemHeader(8, 0x0101, 1, 8, 1) + Bytes{0x01}});
    out.push_back({"version-3", [] { Bytes b = gemHeader(8, 1, 1, 8, 1) + Bytes{0x01}; b[1] = 3; return b; }()});
    out.push_back({"timg-version-1", withWord(timgHeader(1, 8, 1), 0, 1) + Bytes(15, 0x81)});
    // 59 is the length of a header with a 4-plane palette. The 200 zero bytes cover the 96 bytes
    // it claims beyond the 22 present, so the file isn't short.
    out.push_back({"ximg24-with-palette-length", withWord(bareXimgHeader(24, 3, 8, 1), 2, 59) + Bytes(200, 0)});
    // The palette starts at byte 18, so byte 30 is entry 6, and 0x1000 lies outside the three
    // digits that palette words use.
    out.push_back({"hyperpaint-word-not-st", withWord(hyperPaintHeader(4, 8, 1, false), 30, 0x1000) + Bytes{0x84}});
    out.push_back({"sttt-colours-15", withWord(stttHeader(8, 1), 20, 15) + Bytes{0x84}});
    out.push_back({"empty", {}});
    out.push_back({"one-byte", {0x00}});
    Bytes fifteen = gemHeader(8, 1, 1, 8, 1);
    // One byte short of the 8 basic words.
    fifteen.resize(15);
    out.push_back({"fifteen-bytes", fifteen});
    return out;
}

std::vector<Seed> loadSeeds() {
    std::vector<Seed> out;
    auto add = [&](const ImageFile &f, const std::string &tag, const LoadSettings &s) {
        // The tag keeps names apart when the same file is added with several settings.
        out.push_back({f.name + "-" + tag, joinLoadInput(f.bytes, s)});
    };
    LoadSettings plain;
    LoadSettings tiny;
    tiny.readBufferSize = 1;
    LoadSettings odd;
    odd.readBufferSize = 19;
    LoadSettings big;
    big.readBufferSize = 65536;
    big.bitmapBits = 24;
    big.widthRule = 3;
    // Reading 1 or 19 bytes at a time makes buffer ends fall inside headers and records, so the
    // same file exercises refills at many places.
    for (const ImageFile &f : validImages()) {
        add(f, "b4096", plain);
        add(f, "b1", tiny);
        add(f, "b19", odd);
    }
    for (const ImageFile &f : badImages()) {
        add(f, "b4096", plain);
        add(f, "b7", [] { LoadSettings s; s.readBufferSize = 7; return s; }());
        add(f, "forged", [] { LoadSettings s; s.info = InfoSource::forged; s.readBufferSize = 33; return s; }());
    }
    // Kept in a variable because named hands out references into it, which the loop over cut files
    // also holds as pointers.
    const std::vector<ImageFile> valid = validImages();
    auto named = [&](const std::string &name) -> const ImageFile & {
        for (const ImageFile &f : valid)
            if (f.name == name) return f;
        // An unknown name quietly gives the first image, so renaming a file in validImages changes
        // which seeds are made here without any error.
        return valid.front();
    };
    const ImageFile &sample = named("literal-p1");
    add(sample, "b65536-depth24", big);
    add(sample, "depth2", [] { LoadSettings s; s.bitmapBits = 2; return s; }());
    add(sample, "order5", [] { LoadSettings s; s.order = 5; s.widthRule = 6; return s; }());
    add(sample, "stop-row1", [] { LoadSettings s; s.stopRow = 1; return s; }());
    add(sample, "planes-rotated", [] { LoadSettings s; s.info = InfoSource::planesRotated; return s; }());
    add(sample, "width-plus-one", [] { LoadSettings s; s.info = InfoSource::widthPlusOne; return s; }());
    // Truncation at every offset of two small images.
    for (const ImageFile *f : {&sample, &named("ximg-p4"), &named("repeat2-p8")})
        for (size_t cut = 0; cut < f->bytes.size(); ++cut)
            add(ImageFile{f->name + "-cut" + std::to_string(cut), Bytes(f->bytes.begin(), f->bytes.begin() + static_cast<long>(cut))},
                "b5", [] { LoadSettings s; s.readBufferSize = 5; return s; }());
    return out;
}

std::vector<Seed> roundtripSeeds() {
    std::vector<Seed> out;
    auto add = [&](const std::string &name, int32_t width, int32_t height, int flags, SaveFault fault, int32_t at,
                   const Bytes &rows) {
        SaveImage image;
        image.width = width;
        image.height = height;
        // flags is a bit set: 1 inverts, 2 puts the bottom row first and 3 does both.
        image.invert = flags & 1;
        image.bottomFirst = flags & 2;
        image.fault = fault;
        image.faultAt = at;
        out.push_back({name, saveInputFor(image, rows)});
    };
    // Mixes runs of 0x00, 0xFF and 0xAA with single bytes, while the next table has no two equal
    // neighbours and so no runs to shorten.
    const Bytes mixed = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x12, 0x34, 0x34, 0x56, 0x00, 0xFF, 0xAA, 0xAA, 0xAA};
    const Bytes literal = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    add("empty", 0, 0, 0, SaveFault::none, 0, {});
    add("width0", 0, 5, 0, SaveFault::none, 0, {});
    add("height0", 64, 0, 0, SaveFault::none, 0, {});
    add("one-pixel", 1, 1, 0, SaveFault::none, 0, {0x80});
    add("zeros", 4096, 3, 0, SaveFault::none, 0, {0x00});
    add("ones", 4096, 3, 0, SaveFault::none, 0, {0xFF});
    // 2040 pixels are 255 bytes, the most that a one-byte repeat count can hold.
    add("pattern", 2040, 4, 0, SaveFault::none, 0, {0x5A});
    add("mixed", 333, 7, 0, SaveFault::none, 0, mixed);
    add("mixed-inverted", 333, 7, 1, SaveFault::none, 0, mixed);
    // 1017 pixels leave one pixel in the last of 128 bytes, and the 1023 below leave seven, so
    // padding is tested at both extremes.
    add("literal-bottom-first", 1017, 9, 2, SaveFault::none, 0, literal);
    add("literal-inverted-bottom-first", 1023, 9, 3, SaveFault::none, 0, literal);
    add("open-fails", 100, 2, 0, SaveFault::openFails, 0, mixed);
    add("alloc-fails", 100, 2, 0, SaveFault::allocFails, 0, mixed);
    // 64 rows of 512 bytes without runs give 32768 bytes of pixels, so that a write later than the
    // first can be the one to fail.
    add("write-fails", 4096, 64, 0, SaveFault::writeFails, 1, literal);
    add("write-fails-late", 4096, 64, 0, SaveFault::writeFails, 3, literal);
    add("get-row-fails", 100, 8, 0, SaveFault::getRowFails, 5, mixed);
    add("get-row-fails-bottom-first", 100, 8, 2, SaveFault::getRowFails, 5, mixed);
    return out;
}

} // namespace gemimg_checks
