// Many files at once: good files are converted, bad ones reported, the
// status tells, and the pool of threads gives what single conversions give.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/samples.h"
#include "tool.h"

using namespace e2e;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the tool on several inputs in one command and checks the exit status, the text on stderr
// and the files left in the output folder. Each test works in its own ScratchDir. Depending on the
// test, the results are held against separate single conversions, against the picture decoded from
// the input, or against the same batch run on one thread.
const fs::path kSamples = SAMPLES_SOURCE_DIR;

TEST(Batch, GoodFilesAreConvertedAndTheBadOneReported) {
    ScratchDir dir;
    // Forty 'x' bytes under an .img name: the input has to be refused for its content, not for its
    // extension.
    dir.write("bad.img", Bytes(40, 'x'));
    const std::vector<fs::path> good = {kSamples / "drawing.img", kSamples / "colours.img", kSamples / "greys.img"};
    std::string args = "convert --to png --out-dir " + quote(dir.path("out"));
    for (const fs::path &g : good) args += " " + quote(g);
    args += " " + quote(dir.path("bad.img"));
    const Outcome o = gemimg(args, dir.path(""));
    // One failed input is enough for status 1, even though the other three are converted.
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("bad.img: not a GEM image"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("converted 3 of 4 files; 1 failed"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\r'), std::string::npos) << "no progress bar when stderr is not a terminal";
    // Two line ends: one for the message about bad.img and one for the summary.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
    // The exact list also shows that the refused input left no bad.png behind.
    EXPECT_EQ(listFolder(dir.path("out")), (std::vector<std::string>{"colours.png", "drawing.png", "greys.png"}));
    for (const fs::path &g : good) {
        // Each pass writes single.png again, so it has to be compared before the next conversion
        // replaces it.
        const Outcome single = gemimg("convert " + quote(g) + " " + quote(dir.path("single.png")), dir.path(""));
        ASSERT_EQ(single.status, 0);
        EXPECT_EQ(readFile(dir.path("out") / (g.stem().string() + ".png")), readFile(dir.path("single.png"))) << g;
    }
}

TEST(Batch, AllGoodEndsWithStatusZeroAndASummary) {
    ScratchDir dir;
    const Outcome o = gemimg("convert --to pbm --out-dir " + quote(dir.path("new/folder")) + " -j 2 " +
                                 quote(kSamples / "drawing.img") + " " + quote(kSamples / "sunset.img"),
                             dir.path(""));
    EXPECT_EQ(o.status, 0) << o.err;
    // Compared whole, so a warning or progress text on stderr fails the test too.
    EXPECT_EQ(o.err, "converted 2 files\n");
    EXPECT_EQ(listFolder(dir.path("new/folder")), (std::vector<std::string>{"drawing.pbm", "sunset.pbm"}));
}

// Two inputs that would write the same output: the first is converted, the
// second refused.
TEST(Batch, InputsWithTheSameNameDoNotOverwriteEachOther) {
    ScratchDir dir;
    fs::create_directories(dir.path("a"));
    fs::create_directories(dir.path("b"));
    // The copies share the name x.img but hold different pictures, so the content of out/x.ppm
    // tells which input was written.
    fs::copy_file(kSamples / "drawing.img", dir.path("a/x.img"));
    fs::copy_file(kSamples / "greys.img", dir.path("b/x.img"));
    const Outcome o = gemimg("convert --to ppm --out-dir " + quote(dir.path("out")) + " " + quote(dir.path("a/x.img")) +
                                 " " + quote(dir.path("b/x.img")),
                             dir.path(""));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("b/x.img: not converted"), std::string::npos) << o.err;
    Rgb got;
    ASSERT_TRUE(readPpm(dir.path("out/x.ppm"), got));
    EXPECT_EQ(got, gemPicture(dir.path("a/x.img")));
}

// Converting every real file with many threads gives the files that one
// thread gives.
TEST(Concurrency, ParallelBatchGivesWhatOneThreadGives) {
    const auto samples = readManifest();
    // Without samples the loops below would have nothing to compare.
    ASSERT_FALSE(samples.empty()) << "no sample folder at " << samplesDir() << " (../shared/gem-samples beside the source tree)";
    ScratchDir dir;
    std::string inputs;
    // Each name brings its own leading space, so the list can follow "-j 1" directly.
    for (const Sample &s : samples) inputs += " " + quote(samplesDir() / s.file);
    for (const char *to : {"png", "img"}) {
        SCOPED_TRACE(to);
        const std::string common = std::string("convert --to ") + to + " --out-dir ";
        const Outcome one = gemimg(common + quote(dir.path(std::string("one-") + to)) + " -j 1" + inputs, dir.path(""));
        const Outcome many = gemimg(common + quote(dir.path(std::string("many-") + to)) + " -j 8" + inputs, dir.path(""));
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(many.status, 0) << many.err;
        const auto names = listFolder(dir.path(std::string("one-") + to));
        // One output per sample; this needs sample names that stay distinct once the extension is
        // replaced.
        ASSERT_EQ(names.size(), samples.size());
        EXPECT_EQ(listFolder(dir.path(std::string("many-") + to)), names);
        for (const std::string &n : names)
            EXPECT_EQ(readFile(dir.path(std::string("one-") + to) / n), readFile(dir.path(std::string("many-") + to) / n)) << n;
    }
}

} // namespace
