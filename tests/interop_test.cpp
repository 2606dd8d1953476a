// Agreement with real files, with Debian's netpbm GEM tools and with
// Debian's FFmpeg, whose gem decoder reads every kind.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/files.h"
#include "support/samples.h"
#include "support/save_host.h"
#include "tavcore/tavcore.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class RealFiles : public ::testing::TestWithParam<std::string> {};

// Every real file decodes to the picture its manifest expects, with a large
// read buffer and with one far smaller than a row.
TEST(RealFiles, DecodeToTheExpectedPictures) {
    // The manifest drives the whole test, so an empty one has to fail here: the loop would
    // otherwise run zero times and pass without checking a file.
    const auto samples = readManifest();
    ASSERT_FALSE(samples.empty()) << "no sample folder at " << samplesDir() << " (../shared/gem-samples beside the source tree)";
    int checked = 0;
    for (const Sample &s : samples) {
        // A dash stands where a digest would be, so there is no picture to compare; such samples
        // are left out of the printed count too.
        if (s.rgbSha256 == "-") continue;
        // With a buffer of 7 bytes, a literal of more than 5 data bytes cannot fit beside its two
        // leading bytes, so the decoder has to carry a record across refills.
        for (int32_t buffer : {65536, 7}) {
            LoadOptions opt;
            opt.readBufferSize = buffer;
            const LoadOutcome o = loadImage(samplesDir() / s.file, opt);
            ASSERT_EQ(o.loadResult, FLT_SUCCESS) << s.file;
            EXPECT_EQ(o.info.width, s.width) << s.file;
            EXPECT_EQ(o.info.height, s.height) << s.file;
            EXPECT_EQ(o.info.bitsPerPixel, s.planes) << s.file;
            // The digest is taken over RGB bytes, so one manifest value serves whatever depth,
            // palette or channel order the host received.
            EXPECT_EQ(sha256Hex(toRgb(o)), s.rgbSha256) << s.file << " (" << s.header << ", buffer " << buffer << ")";
        }
        ++checked;
    }
    // Each LoadOutcome has gone out of scope by now, so both counters must be back at zero. A leak
    // shows up here without naming the file that caused it.
    EXPECT_EQ(tavLiveAllocations(), 0);
    EXPECT_EQ(tavLiveHandles(), 0);
    std::printf("checked %d real files\n", checked);
}

bool haveNetpbm() { return haveCommand("pbmtogem") && haveCommand("gemtopnm"); }

// Clears the bits past the width that a PBM row leaves undefined.
Bytes maskedRows(const Bytes &rows, int width, int height) {
    Bytes out = rows;
    // Rows are padded to whole bytes: a width of 9 gives (9 + 7) / 8 = 2 bytes.
    const size_t stride = (static_cast<size_t>(width) + 7) / 8;
    // The mask keeps the leftmost width % 8 bits of the last byte. For width 9, 0xFF00 >> 1 is
    // 0x7F80, cut to 0x80, so one bit stays; a multiple of 8 takes 0xFF and keeps the whole byte.
    const auto mask = static_cast<uint8_t>(width % 8 ? 0xFF00 >> (width % 8) : 0xFF);
    // Only the last byte of each row changes. The caller must pass at least height * stride bytes
    // and a width of 1 or more, as the index is not checked.
    for (int y = 0; y < height; ++y) out[y * stride + stride - 1] &= mask;
    return out;
}

// Each random page goes through pbmtogem and back through our loader, so the expected pixels come
// from the page itself and not from a second decoder.
TEST(Netpbm, FilesFromPbmtogemLoadToTheSamePixels) {
    ASSERT_TRUE(haveNetpbm()) << "netpbm (pbmtogem, gemtopnm) is not installed: scripts/test installs it";
    ScratchDir dir;
    // A fixed seed gives the same generator sequence on each run, so a failing size can be
    // reproduced.
    std::mt19937 rng(11);
    // The widths sit on and around byte boundaries. The largest, 1016, is 127 bytes, the longest
    // run that the low 7 bits of a solid record can count.
    for (int width : {1, 7, 8, 9, 100, 511, 512, 1000, 1016}) {
        for (int height : {1, 2, 60}) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
            const Pbm page = randomPage(rng, width, height);
            dir.write("in.pbm", encodePbm(page));
            ASSERT_EQ(run("pbmtogem " + dir.path("in.pbm").string() + " > " + dir.path("in.img").string() +
                          " 2>/dev/null"),
                      0);
            const LoadOutcome o = loadImage(dir.path("in.img"));
            ASSERT_EQ(o.loadResult, FLT_SUCCESS);
            // Width and row count are asserted before the comparison because maskedRows indexes by
            // the requested size and would run past a shorter result.
            ASSERT_EQ(o.info.width, width);
            ASSERT_EQ(o.rows.size(), static_cast<size_t>(height));
            EXPECT_EQ(maskedRows(joinRows(o), width, height), maskedRows(page.rows, width, height));
        }
    }
}

// Our rows equal what gemtopnm makes of the same one-plane files: the real
// plain samples and pbmtogem's output.
TEST(Netpbm, RowsEqualGemtopnm) {
    ASSERT_TRUE(haveNetpbm()) << "netpbm (pbmtogem, gemtopnm) is not installed: scripts/test installs it";
    ScratchDir dir;
    std::vector<fs::path> files;
    // Samples without a digest are taken as well, since gemtopnm supplies the reference picture
    // here.
    for (const Sample &s : readManifest())
        if (s.planes == 1) files.push_back(samplesDir() / s.file);
    std::mt19937 rng(12);
    for (int i = 0; i < 4; ++i) {
        // The widths are 200, 403, 606 and 809, which leave 0, 3, 6 and 1 bits in the last byte,
        // so both full and partly used final bytes occur.
        const Pbm page = randomPage(rng, 200 + 203 * i, 50);
        // Each page keeps its own file name because the next loop reads them all later; out.pnm
        // can be overwritten as it is used at once.
        dir.write("p" + std::to_string(i) + ".pbm", encodePbm(page));
        const auto img = dir.path("p" + std::to_string(i) + ".img");
        ASSERT_EQ(run("pbmtogem " + dir.path("p" + std::to_string(i) + ".pbm").string() + " > " + img.string() +
                      " 2>/dev/null"),
                  0);
        files.push_back(img);
    }
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        ASSERT_EQ(run("gemtopnm " + file.string() + " > " + dir.path("out.pnm").string() + " 2>/dev/null"), 0);
        Pbm theirs;
        ASSERT_TRUE(decodePbm(readFile(dir.path("out.pnm")), theirs));
        const LoadOutcome ours = loadImage(file);
        ASSERT_EQ(ours.loadResult, FLT_SUCCESS);
        // Equal sizes are required first, so that one width and height can mask both sides below.
        ASSERT_EQ(theirs.width, ours.info.width);
        ASSERT_EQ(theirs.height, ours.info.height);
        EXPECT_EQ(maskedRows(joinRows(ours), theirs.width, theirs.height),
                  maskedRows(theirs.rows, theirs.width, theirs.height));
    }
}

// gemtopnm reads every file we write back to the original picture, up to an
// A4 page at 600 dpi, long runs of equal bytes included.
TEST(Netpbm, GemtopnmReadsWhatWeWrite) {
    ASSERT_TRUE(haveNetpbm()) << "netpbm (pbmtogem, gemtopnm) is not installed: scripts/test installs it";
    ScratchDir dir;
    std::mt19937 rng(13);
    // In bytes a row, 1016 and 1024 give 127 and 128, either side of the 7-bit run limit; 2041
    // gives 256, one more than a single count byte can express, with only one bit used in its last
    // byte.
    for (int width : {1, 8, 9, 1016, 1024, 2041, 4095, 4960}) {
        for (bool invert : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (invert ? " inverted" : ""));
            const int height = 40;
            const Pbm page = randomPage(rng, width, height);
            SaveHost host;
            const size_t stride = (static_cast<size_t>(width) + 7) / 8;
            for (int y = 0; y < height; ++y) {
                // Row y covers the bytes from y * stride up to (y + 1) * stride: with a stride of
                // 2, row 3 is bytes 6 and 7.
                Bytes row(page.rows.begin() + static_cast<long>(y * stride),
                          page.rows.begin() + static_cast<long>((y + 1) * stride));
                // The rows are complemented and the host's invert flag is set with them, so the
                // two must cancel out: the result is compared with the untouched page in both
                // cases. The complement also flips the padding bits, which the final masking
                // removes.
                if (invert)
                    for (auto &v : row) v = static_cast<uint8_t>(~v);
                host.rows.push_back(row);
            }
            host.invert = invert;
            const auto img = dir.path("ours.img");
            ASSERT_EQ(saveWith(host, img, width, height), FLT_SUCCESS);
            ASSERT_EQ(run("gemtopnm " + img.string() + " > " + dir.path("out.pbm").string() + " 2>/dev/null"), 0);
            Pbm theirs;
            ASSERT_TRUE(decodePbm(readFile(dir.path("out.pbm")), theirs));
            ASSERT_EQ(theirs.width, width);
            ASSERT_EQ(theirs.height, height);
            EXPECT_EQ(maskedRows(theirs.rows, width, height), maskedRows(page.rows, width, height));
        }
    }
}

// ---- FFmpeg ---------------------------------------------------------------------------

// FFmpeg's picture of a file as RGB; empty when it refuses the file.
Bytes ffmpegRgb(const fs::path &file, const ScratchDir &dir) {
    const fs::path out = dir.path("ffmpeg.rgb");
    // The output name is the same for each call, so an earlier picture is removed first; it could
    // otherwise be read as this file's result.
    fs::remove(out);
    // Naming the gem decoder keeps FFmpeg from choosing one by its own detection. Raw rgb24 output
    // has no header, so its bytes compare directly with toRgb and with the manifest's digest.
    if (run("ffmpeg -nostdin -v error -c:v gem -i '" + file.string() + "' -pix_fmt rgb24 -f rawvideo -y '" +
            out.string() + "' 2>/dev/null") != 0)
        return {};
    return readFile(out);
}

void requireFfmpeg() {
    // ASSERT_TRUE returns without a value when it fails, which is why this helper has to return
    // void.
    ASSERT_TRUE(haveCommand("ffmpeg")) << "ffmpeg is not installed (scripts/test installs it)";
}

// The samples whose picture FFmpeg draws otherwise than the manifest, and
// why. On every other sample its picture is the manifest's.
const std::map<std::string, const char *> &ffmpegDiffers() {
    // Keys are matched against a sample's file name without its folder. Each value is worded to
    // follow "it" in the failure message of the test below.
    static const std::map<std::string, const char *> known = {
        {"freemint__qed__doc_logo.img", "takes XIMG palette entries past the 2 of one plane"},
        {"freemint__tos.hyp__bilder_farbe_bubblegem.img", "carries over-long records on into the next plane"},
        {"th-otto__z-tools__zview_tests_gem_new.img", "carries over-long records on into the next plane"},
        {"th-otto__z-tools__zview_tests_img_vision.img", "carries over-long records on into the next plane"},
        {"th-otto__z-tools__zview_tests_img_bg_pic.img", "widens ST palette levels as v * 32"},
        {"th-otto__z-tools__zview_tests_img_stsorry.img", "widens ST palette levels as v * 32"},
        {"th-otto__z-tools__zview_tests_img_teststtt.img", "widens ST palette levels as v * 32"},
        {"th-otto__z-tools__zview_tests_img_mednopal.img", "has no default palette for 2 planes"},
        {"th-otto__z-tools__zview_tests_img_venus.img", "has 174 where the fixed 4-plane palette has 170"},
        {"th-otto__z-tools__zview_tests_img_yel.img", "has 174 where the fixed 4-plane palette has 170"},
        {"th-otto__z-tools__zview_tests_img_16color.img", "refuses 9-word headers with a colour word"},
        {"th-otto__z-tools__zview_tests_img_16gray.img", "refuses 9-word headers with a grey word"},
        {"freemint__phoenix__src_manager_doku_udo_picture_img.256_masken.img",
         "draws plain 8-plane files with a bit-mirrored grey, not the Atari 256-colour palette"},
        {"freemint__phoenix__src_manager_doku_udo_picture_img.256_benutzer.img",
         "draws plain 8-plane files with a bit-mirrored grey, not the Atari 256-colour palette"},
        {"freemint__freemint__xaaes_src.km_img_hc_exterior.head.img",
         "draws 8 planes of an XIMG header without a palette with a bit-mirrored grey, not 255 - v"},
        {"freemint__freemint__xaaes_src.km_img_hc_dbox.head.img",
         "rounds every 24-plane line to 16 pixels, also where the records end at lines rounded to 8"},
    };
    return known;
}

// FFmpeg as a second oracle: on every sample outside the known list its
// picture is the manifest's, which is ours; on the known ones it is not (so
// that the list stays true).
TEST(FFmpeg, DrawsTheManifestsPictureOutsideTheKnownDifferences) {
    requireFfmpeg();
    const auto main = readManifest();
    ASSERT_FALSE(main.empty()) << "no sample folder (set GEMIMG_SAMPLES_DIR to ../shared/gem-samples)";
    ScratchDir dir;
    int agreed = 0, differed = 0;
    std::vector<fs::path> folders{samplesDir()};
    for (const fs::path &folder : variantFolders()) folders.push_back(folder);
    for (const fs::path &folder : folders) {
        // An empty path names no folder; joined with a file name it would point into the working
        // directory.
        if (folder.empty()) continue;
        for (const Sample &s : readManifest(folder)) {
            if (s.rgbSha256 == "-") continue;
            SCOPED_TRACE(s.file);
            // A refusal comes back as no bytes and counts as a different picture, which the
            // "refuses" entries of the list rely on.
            const Bytes theirs = ffmpegRgb(folder / s.file, dir);
            const auto known = ffmpegDiffers().find(s.file);
            // Both calls return the same static map, so the iterators may be compared.
            if (known == ffmpegDiffers().end()) {
                EXPECT_EQ(sha256Hex(theirs), s.rgbSha256) << "FFmpeg differs on a file outside the known list";
                const LoadOutcome ours = loadImage(folder / s.file);
                ASSERT_EQ(ours.loadResult, FLT_SUCCESS);
                EXPECT_EQ(toRgb(ours), theirs);
                ++agreed;
            } else {
                EXPECT_NE(sha256Hex(theirs), s.rgbSha256) << "FFmpeg now agrees; it " << known->second;
                ++differed;
            }
        }
    }
    // Each listed name must be met once across the folders: an entry whose sample is gone or
    // renamed lowers the count and fails here.
    EXPECT_EQ(differed, static_cast<int>(ffmpegDiffers().size()));
    std::printf("FFmpeg agrees on %d samples and differs on %d known ones\n", agreed, differed);
}

// Appends the low 16 bits with the high byte first, the byte order of the header words: 0x0102
// becomes 01 02.
void put16(Bytes &b, uint32_t v) { b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }

// Records that give exactly n bytes (counts in units of `unit` bytes;
// patterns of patternLength), at random.
Bytes recordsOf(std::mt19937 &rng, size_t n, uint32_t unit, uint32_t patternLength) {
    Bytes out;
    // From here on the count is in units, so n must be a multiple of unit. Ventura passes 3 *
    // width bytes with a unit of 3, which makes width pixels.
    size_t left = n / unit;
    while (left > 0) {
        const size_t most = std::min<size_t>(left, 127);
        // k lies between 1 and most, so a record never overshoots what is left and the loop ends.
        // Staying within 1 to 127 also keeps a solid record from becoming 0x00 or 0x80, which open
        // other kinds of record.
        const size_t k = 1 + rng() % most;
        switch (rng() % 3) {
        // The top bit selects set or clear bytes: for k = 5, 0x85 gives five units of FF and 0x05
        // five units of 00.
        case 0: out.push_back(static_cast<uint8_t>(k | (rng() % 2 ? 0x80 : 0))); break;
        case 1:
            // The count is in units but the data is in bytes: k = 2 with a unit of 3 writes 80 02
            // and then six bytes.
            out.insert(out.end(), {0x80, static_cast<uint8_t>(k)});
            for (size_t i = 0; i < k * unit; ++i) out.push_back(static_cast<uint8_t>(rng()));
            break;
        default:
            // A pattern is made only if whole repetitions give exactly k bytes; otherwise a clear
            // run of k units takes its place, so the subtraction below holds in every case.
            if (unit != 1 || k % patternLength != 0) {
                out.push_back(static_cast<uint8_t>(k));
                break;
            }
            // With k = 6 and a pattern of 3 bytes this writes 00 02 and three bytes. The second
            // byte is at least 1 here, so it cannot be mistaken for the 00 00 that opens a line
            // repeat.
            out.insert(out.end(), {0x00, static_cast<uint8_t>(k / patternLength)});
            for (uint32_t i = 0; i < patternLength; ++i) out.push_back(static_cast<uint8_t>(rng()));
            break;
        }
        left -= k;
    }
    return out;
}

// Builds an XIMG header without a palette: 16 bytes of standard words, the tag and a zero colour
// model make 22 bytes, matching the length word of 11.
Bytes bareXimg(uint16_t planes, uint16_t patternLength, uint16_t width, uint16_t height) {
    Bytes b = header({1, 11, planes, patternLength, 85, 85, width, height});
    b.resize(16);
    b.insert(b.end(), {'X', 'I', 'M', 'G', 0, 0});
    return b;
}

// Made true-colour files of odd widths, which the samples do not have,
// decode as FFmpeg decodes them: the line rounding of 16, 24 and 32 planes,
// Ventura's pixels, TIMG's planes and its records that run on.
TEST(FFmpeg, MadeTrueColourFilesDecodeAlike) {
    requireFfmpeg();
    ScratchDir dir;
    std::mt19937 rng(16);
    for (int trial = 0; trial < 40; ++trial) {
        // Forty trials over five kinds give each kind eight files.
        const int kind = trial % 5;
        const auto width = static_cast<uint16_t>(1 + rng() % 40);
        const auto height = static_cast<uint16_t>(1 + rng() % 4);
        Bytes file;
        if (kind < 3) { // XIMG of 16, 24 or 32 planes
            const uint16_t planes = static_cast<uint16_t>(16 + 8 * kind);
            const uint16_t pixelBytes = static_cast<uint16_t>(planes / 8);
            // For a width of 17 the lines hold 2 * 24 = 48 bytes with 16 planes, 3 * 32 = 96 with
            // 24 planes and 4 * 17 = 68 with 32 planes.
            const size_t lineBytes = kind == 0   ? 2 * ((width + 7u) / 8u * 8u)
                                     : kind == 1 ? 3 * ((width + 15u) / 16u * 16u)
                                                 : 4u * width;
            file = bareXimg(planes, pixelBytes, width, height);
            for (int r = 0; r < height; ++r) {
                // This repeat makes the first line stand for two rows. Records for all height
                // lines still follow, so the decoder must stop at the height with data left over.
                if (r == 0 && rng() % 3 == 0) file.insert(file.end(), {0x00, 0x00, 0xFF, 0x02});
                const Bytes line = recordsOf(rng, lineBytes, 1, pixelBytes);
                file.insert(file.end(), line.begin(), line.end());
            }
        } else if (kind == 3) { // Ventura: pixels of blue, green, red
            file = header({1, 9, 1, 3, 85, 85, width, height});
            // The ninth word of 3, together with one plane and a pattern length of 3, is what
            // marks the file as Ventura.
            file[16] = 0;
            file[17] = 3;
            for (int r = 0; r < height; ++r) {
                const Bytes line = recordsOf(rng, 3u * width, 3, 3);
                file.insert(file.end(), line.begin(), line.end());
            }
        } else { // TIMG: the records of the whole image as one run
            file = header({3, 14, 15, 1, 85, 85, width, height});
            file.resize(16);
            file.insert(file.end(), {'T', 'I', 'M', 'G'});
            // Three components of 5 bits each account for the 15 planes. The tag and these four
            // words bring the header to 28 bytes, its stated 14 words.
            for (uint32_t w : {3, 5, 5, 5}) put16(file, w);
            const size_t lineBytes = 15 * ((width + 7u) / 8u);
            // The first records run on into line 1 (or past the end of a
            // one-row image, which ends them).
            const Bytes first = recordsOf(rng, lineBytes + 3, 1, 1);
            file.insert(file.end(), first.begin(), first.end());
            size_t done = lineBytes + 3;
            const size_t total = lineBytes * height;
            // With a height of 1, done already exceeds total and nothing more is added.
            while (done < total) {
                const size_t n = std::min<size_t>(total - done, 1 + rng() % 300);
                Bytes part;
                if (n >= 256 && rng() % 2) { // a literal of 0 bytes is 256
                    part = {0x80, 0x00};
                    for (int i = 0; i < 256; ++i) part.push_back(static_cast<uint8_t>(rng()));
                    // Only 256 bytes were written even if n was larger, so done advances by 256
                    // and a later pass covers the rest.
                    done += 256;
                } else if (n <= 255 && rng() % 3 == 0) { // keep n bytes of the line above
                    part = {0x00, 0x00, static_cast<uint8_t>(n - 1)};
                    done += n;
                } else {
                    part = recordsOf(rng, n, 1, 1);
                    done += n;
                }
                file.insert(file.end(), part.begin(), part.end());
            }
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + ", kind " + std::to_string(kind) + ", " +
                     std::to_string(width) + " x " + std::to_string(height));
        const auto path = dir.write("made.img", file);
        const Bytes theirs = ffmpegRgb(path, dir);
        // Checked on its own so that a refusal by FFmpeg is reported as such and not as a
        // difference in pixels.
        ASSERT_FALSE(theirs.empty()) << "FFmpeg refused the file";
        const LoadOutcome ours = loadImage(path);
        ASSERT_EQ(ours.loadResult, FLT_SUCCESS);
        EXPECT_EQ(toRgb(ours), theirs);
    }
}

} // namespace
