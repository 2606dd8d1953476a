// Files that cannot be converted: each gives its message naming the file, a
// status of 1, and leaves no output file (and an existing one untouched).
#include <gtest/gtest.h>

#include <functional>
#include <png.h>
#include <random>
#include <unistd.h>

#include "support/files.h"
#include "tool.h"

using namespace e2e;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the gemimg tool on inputs or targets it has to refuse and checks its exit status, its
// message on stderr and what is left on disk. A table of cases supplies the common failures, and
// one routine runs a case in its own scratch folder, either with the target absent or with a file
// already there. Failures that need more than one run or special preparation have their own tests
// below: PNGs cut at chosen bytes, a folder without write permission and a picture too wide for
// the format. The expected texts are matched literally, so rewording a message in the tool means
// changing it here too.
const fs::path kSamples = SAMPLES_SOURCE_DIR;

// Keeps the leading part of the file and drops the rest. The new length is rounded down, so a
// share of 0.5 of 1001 bytes keeps 500. A share above 1 would pad with zero bytes instead of
// cutting.
Bytes cut(const fs::path &file, double share) {
    Bytes b = readFile(file);
    b.resize(static_cast<size_t>(static_cast<double>(b.size()) * share));
    return b;
}

// One row of the table. Setup runs in a fresh folder for each check and returns names relative to
// it, so a case can run twice without seeing its earlier files.
struct Case {
    // Shown in the trace of a failure, but also compared in check(), which does extra work for the
    // case called "truncated PNG". Renaming that row means changing the comparison as well.
    const char *name;
    // Makes the input in dir; returns the input and output names.
    std::function<std::pair<std::string, std::string>(const ScratchDir &)> setup;
    // Part of the expected stderr text, not the whole line. Null only where check() fills in the
    // text itself.
    const char *message;
    bool aboutOutput = false; // the message names the output, not the input
};

// Built on the first call and then shared by both table tests. The setup functions capture nothing
// and keep all their state in the folder they are given, so the order of the cases doesn't matter.
const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"truncated GEM image",
         [](const ScratchDir &d) {
             d.write("in.img", cut(kSamples / "drawing.img", 0.5));
             return std::pair{"in.img", "out.png"};
         },
         "file ends before the last row"},
        {"truncated one-plane GEM image streamed to PBM",
         [](const ScratchDir &d) {
             // The same input as in the case before; only the output name differs, so the failure
             // is also checked for PBM output.
             d.write("in.img", cut(kSamples / "drawing.img", 0.5));
             return std::pair{"in.img", "out.pbm"};
         },
         "file ends before the last row"},
        {"GEM image of a kind gemimg cannot read",
         [](const ScratchDir &d) {
             // The third header word is the number of planes, here 12, which the expected message
             // repeats.
             d.write("in.img", image({1, 8, 12, 1, 85, 85, 8, 2}, {0x81, 0x85, 0x81}));
             return std::pair{"in.img", "out.pbm"};
         },
         "a GEM image with 12 planes, which gemimg cannot read"},
        {"not a GEM image",
         [](const ScratchDir &d) {
             d.write("in.img", text("This is a text file, not a picture at all.\n"));
             return std::pair{"in.img", "out.png"};
         },
         "not a GEM image"},
        {"missing file", [](const ScratchDir &) { return std::pair{"missing.img", "out.png"}; }, "no such file"},
        {"directory",
         [](const ScratchDir &d) {
             fs::create_directory(d.path("folder.img"));
             return std::pair{"folder.img", "out.png"};
         },
         "is a directory"},
        {"empty file",
         [](const ScratchDir &d) {
             d.write("empty.img", {});
             return std::pair{"empty.img", "out.png"};
         },
         "is empty"},
        {"short file",
         [](const ScratchDir &d) {
             // Three big-endian words, 1, 8 and 1, that begin like a proper GEM header of eight
             // words. The input is refused for its length, not for wrong values.
             d.write("short.img", {0, 1, 0, 8, 0, 1});
             return std::pair{"short.img", "out.png"};
         },
         "too short to be a GEM image"},
        {"truncated PNG",
         [](const ScratchDir &d) {
             fs::copy_file(kSamples / "drawing.img", d.path("whole.img"));
             return std::pair{"whole.img", "whole.png"};
         },
         nullptr}, // prepared by the test itself, see below
        {"image without pixels to PNG", // refused after the output file was created
         [](const ScratchDir &d) {
             // The last two header words are the width and height, so this picture is 0 pixels
             // wide and 3 rows high.
             d.write("in.img", image({1, 8, 1, 1, 85, 85, 0, 3}, {0, 0, 0, 0}));
             return std::pair{"in.img", "out.png"};
         },
         "a PNG cannot hold an image without pixels", true},
        {"not a PNG",
         [](const ScratchDir &d) {
             d.write("in.png", text("GIF89a and then some more bytes"));
             return std::pair{"in.png", "out.img"};
         },
         "not a PNG image"},
        {"truncated PBM",
         [](const ScratchDir &d) {
             // A row of 64 pixels takes 8 bytes, so 10 rows need 80. With 40 bytes there is data
             // for only the first 5.
             d.write("in.pbm", encodePbm(Pbm{64, 10, Bytes(40, 0x55)}));
             return std::pair{"in.pbm", "out.img"};
         },
         "file ends before the last row"},
        {"not a netpbm image",
         [](const ScratchDir &d) {
             d.write("in.ppm", text("hello"));
             return std::pair{"in.ppm", "out.png"};
         },
         "not a netpbm image"},
        {"netpbm sample above the maximum",
         [](const ScratchDir &d) {
             // The header sets the maximum to 15. The first sample, 3, is allowed and the second,
             // 20, is not.
             d.write("in.pgm", text("P2 2 1 15 3 20\n"));
             return std::pair{"in.pgm", "out.png"};
         },
         "a sample is above the maximum value"},
        {"target inside a file",
         [](const ScratchDir &d) {
             // A regular file stands where the target's parent folder would have to be, so the
             // path can't be created whatever the permissions are.
             d.write("blocker", text("a file where a folder should be"));
             fs::copy_file(kSamples / "drawing.img", d.path("in.img"));
             return std::pair{"in.img", "blocker/out.png"};
         },
         "cannot create", true},
        {"GEM target inside a file",
         [](const ScratchDir &d) {
             d.write("blocker", text("a file where a folder should be"));
             fs::copy_file(kSamples / "drawing.img", d.path("in.img"));
             return std::pair{"in.img", "blocker/out.img"};
         },
         "cannot create", true},
        {"GEM target in a missing folder",
         [](const ScratchDir &d) {
             d.write("in.pbm", encodePbm(Pbm{8, 1, {0x0F}}));
             return std::pair{"in.pbm", "no/such/folder/out.img"};
         },
         "cannot create", true},
        {"target is a folder",
         [](const ScratchDir &d) {
             // The folder has the very name of the output, so the target exists but can't be
             // opened as a file.
             fs::create_directory(d.path("out.png"));
             fs::copy_file(kSamples / "drawing.img", d.path("in.img"));
             return std::pair{"in.img", "out.png"};
         },
         "cannot create", true},
    };
    return all;
}

// Runs one failing case; `existing` puts a file at the target first, which
// must survive.
void check(const Case &c, bool existing) {
    ScratchDir dir;
    auto [in, out] = c.setup(dir);
    // The empty text is a placeholder: it would be found in any output, so a case with a null
    // message needs the real text set below.
    std::string message = c.message ? c.message : "";
    if (std::string(c.name) == "truncated PNG") {
        // A PNG made by the tool, cut short.
        ASSERT_EQ(gemimg("convert " + quote(dir.path(in)) + " " + quote(dir.path(out)), dir.path("")).status, 0);
        dir.write("in.png", cut(dir.path(out), 0.6));
        fs::remove(dir.path(out));
        fs::remove(dir.path(in));
        in = "in.png";
        // From here on the names describe the cut PNG and a new target. The first conversion's
        // files are gone, so only the failing run is judged.
        out = "out.ppm";
        message = "file ends before the last row";
    }
    const bool targetIsFolder = fs::is_directory(dir.path(out));
    // A file can be put at the target only if its parent is a real folder and the target isn't a
    // folder itself. For "blocker/out.png" the parent is a file, and for "no/such/folder/out.img"
    // it doesn't exist.
    const bool canPlace = existing && !targetIsFolder && fs::is_directory(dir.path(out).parent_path());
    // Cases whose target can't hold a file end here without running the tool; they are covered by
    // the run with existing set to false.
    if (existing && !canPlace) return;
    if (canPlace) dir.write(out, text("keep me"));
    // Taken after the setup and after the old target is placed, so any difference later comes from
    // the tool's run.
    const auto before = listFolder(dir.path(""));

    const Outcome o = gemimg("convert " + quote(dir.path(in)) + " " + quote(dir.path(out)), dir.path(""));
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(message), std::string::npos) << "stderr: " << o.err;
    const std::string named = c.aboutOutput ? out : in;
    EXPECT_NE(o.err.find(named), std::string::npos) << "the message names " << named << ": " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
    EXPECT_EQ(listFolder(dir.path("")), before) << "no output and no temporary file is left";
    if (canPlace) {
        // The folder listing compares names only, so a target that was overwritten or emptied
        // shows up only here.
        EXPECT_EQ(readFile(dir.path(out)), text("keep me"));
    } else if (!targetIsFolder) {
        // A target that is a folder was made by the setup and is expected to be there still.
        EXPECT_FALSE(fs::exists(dir.path(out)));
    }
}

TEST(Errors, EachGivesItsMessageAndNoOutput) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        check(c, false);
    }
}

TEST(Errors, AnExistingTargetStaysAsItWas) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        check(c, true);
    }
}

// A PNG cut after its last row (in the rest of its image data's chunk, or
// in IEND) converts to the whole picture, with a warning that names it; cut
// in its image data, it fails with the count of rows there were, never all
// of them. Interlaced or not, alone or in a batch.
TEST(Errors, PngCutAfterItsLastRowConvertsWithAWarning) {
    ScratchDir dir;
    // The fixed seed gives the same noise, and so the same PNG bytes, on each run.
    std::mt19937 rng(13);
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
        // Noise, so that the image data takes several chunks (libpng's 8 KiB).
        PngPicture picture{64, 300, 8, PNG_COLOR_TYPE_GRAY, interlaced, {}, {}, -1, 0, {}};
        for (int y = 0; y < picture.height; ++y) {
            Bytes row(64);
            for (auto &v : row) v = static_cast<uint8_t>(rng());
            picture.rows.push_back(row);
        }
        writePng(dir.path("whole.png"), picture);
        const Outcome whole = gemimg("convert " + quote(dir.path("whole.png")) + " " + quote(dir.path("want.pgm")), dir.path(""));
        ASSERT_EQ(whole.status, 0) << whole.err;
        // The whole file must convert silently, so that a warning seen below can come only from
        // the cut.
        ASSERT_EQ(whole.err, "");
        const Bytes full = readFile(dir.path("whole.png"));
        const std::string warning =
            "gemimg: " + dir.path("cut.png").string() + ": warning: the file ends after the last row, before the end of the PNG\n";
        // IEND is the last 12 bytes, the image data's checksum the 4 before.
        for (const size_t cut : {1, 4, 8, 12, 13, 16}) {
            SCOPED_TRACE(cut);
            dir.write("cut.png", Bytes(full.begin(), full.end() - static_cast<std::ptrdiff_t>(cut)));
            const Outcome o = gemimg("convert " + quote(dir.path("cut.png")) + " " + quote(dir.path("out.pgm")), dir.path(""));
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, warning);
            EXPECT_EQ(readFile(dir.path("out.pgm")), readFile(dir.path("want.pgm")));
            // Without this a later round could pass by reading the result of an earlier one.
            fs::remove(dir.path("out.pgm"));
        }
        // Uses the cut.png left by the last round, 16 bytes short. The file still counts as
        // converted, and the warning comes before the summary.
        const Outcome batch = gemimg("convert --to pgm --out-dir " + quote(dir.path("many")) + " " + quote(dir.path("cut.png")),
                                     dir.path(""));
        EXPECT_EQ(batch.status, 0);
        EXPECT_EQ(batch.err, warning + "converted 1 file\n");
        EXPECT_EQ(readFile(dir.path("many/cut.pgm")), readFile(dir.path("want.pgm")));
        // Cut in the image data: a failure, with the rows read.
        for (const size_t keep : {full.size() / 2, full.size() - 40}) {
            SCOPED_TRACE(keep);
            dir.write("cut.png", Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(keep)));
            const Outcome o = gemimg("convert " + quote(dir.path("cut.png")) + " " + quote(dir.path("out.pgm")), dir.path(""));
            EXPECT_EQ(o.status, 1);
            const std::string prefix = "gemimg: " + dir.path("cut.png").string() + ": file ends before the last row (";
            // A search from the end limited to position 0 tests whether the text starts with the
            // prefix. It has to stop the test on failure, because the next line cuts the text at
            // the prefix's length.
            ASSERT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
            // The number right after the bracket is the count of rows read; the conversion stops
            // at the space before "of".
            EXPECT_LT(std::stoi(o.err.substr(prefix.size())), 300) << o.err;
            EXPECT_NE(o.err.find(" of 300 rows read)\n"), std::string::npos) << o.err;
            EXPECT_FALSE(fs::exists(dir.path("out.pgm")));
        }
    }
}

// Without root's rights a write-protected folder refuses the output. Run as
// root, the tool runs as nobody for this, as root's rights would let it in.
TEST(Errors, WriteProtectedFolder) {
    ScratchDir dir;
    // Opens the scratch folder itself to other users for reading and passing through. Otherwise
    // the tool running as another user could be stopped there, before it reaches the locked
    // folder.
    fs::permissions(dir.path(""), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir.path("locked"));
    // Reading and entering are allowed and only writing is not, so creating the output is the step
    // that fails.
    fs::permissions(dir.path("locked"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The input where nobody may read it, whatever the source tree allows.
    const fs::path drawing = dir.write("drawing.img", readFile(kSamples / "drawing.img"));
    for (const char *out : {"locked/out.png", "locked/out.img"}) {
        SCOPED_TRACE(out);
        const Outcome o = gemimg("convert " + quote(drawing) + " " + quote(dir.path(out)), dir.path(""),
                                 Shell{unprivileged(), "", "< /dev/null", "> /dev/null", ""});
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find(std::string(out) + ": cannot create it: Permission denied"), std::string::npos) << o.err;
    }
    // Gives the owner write permission back, without which nothing left in the folder could be
    // removed.
    fs::permissions(dir.path("locked"), fs::perms::owner_all);
    EXPECT_TRUE(listFolder(dir.path("locked")).empty());
}

// The image sizes a GEM file cannot hold are refused with their message.
TEST(Errors, TooLargeForAGemFile) {
    ScratchDir dir;
    const std::string head = "P4\n70000 1\n";
    Bytes b(head.begin(), head.end());
    // One full row: 70000 pixels at 8 to a byte are 8750 bytes. The input is complete, so the
    // width alone is the reason for refusal: it is above 65535, the most a 16-bit header word can
    // hold.
    b.resize(b.size() + 70000 / 8, 0xF0);
    dir.write("wide.pbm", b);
    const Outcome o = gemimg("convert " + quote(dir.path("wide.pbm")) + " " + quote(dir.path("wide.img")), dir.path(""));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("too large for a GEM image"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir.path("wide.img")));
    // Only the input may remain, which also rules out a temporary file under another name.
    EXPECT_EQ(listFolder(dir.path("")), std::vector<std::string>{"wide.pbm"});
}

} // namespace
