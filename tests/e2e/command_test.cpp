// The command line: help, usage errors, `info` in text and JSON, and where
// the tool finds the filter module.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/info.h"
#include "support/files.h"
#include "tool.h"

using namespace e2e;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the tool with whole command lines and checks its exit status, stdout and stderr. The tests
// expect 0 for success, 1 when a file or the filter module fails, and 2 for a command line that
// cannot be understood. Help and file descriptions are expected on stdout and error messages on
// stderr, except that JSON output carries a file's error inside the array. Two tests go further:
// one holds the help text against the packaging files, the other calls the JSON string function
// directly.
const fs::path kSamples = SAMPLES_SOURCE_DIR;

TEST(Command, HelpForEveryCommand) {
    ScratchDir dir;
    for (const char *args : {"--help", "-h", "help", "help info", "help convert", "info --help", "convert --help",
                             "convert -h"}) {
        SCOPED_TRACE(args);
        const Outcome o = gemimg(args, dir.path(""));
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out.rfind("Usage: gemimg", 0), 0u) << o.out;
        EXPECT_NE(o.out.find("Exit status"), std::string::npos);
        EXPECT_EQ(o.err, "");
    }
    EXPECT_EQ(gemimg("--help", dir.path("")).out.find("GEMIMG_FILTER"), std::string::npos) << "the tool loads no filter";
}

TEST(Command, UsageErrorsExitWithTwo) {
    ScratchDir dir;
    const std::string img = quote(kSamples / "drawing.img");
    const std::pair<std::string, const char *> cases[] = {
        {"", "no command given"},
        {"frobnicate", "no command 'frobnicate'"},
        {"help frobnicate", "no command 'frobnicate'"},
        {"info", "no files given"},
        {"info --colour " + img, "unknown option --colour"},
        {"convert " + img, "give an input and an output file"},
        {"convert " + img + " a.png b.png", "give one input and one output file"},
        {"convert " + img + " out.bmp", "cannot tell the format of 'out.bmp'"},
        {"convert --threshold 101 " + img + " out.pbm", "--threshold needs a whole number from 0 to 100"},
        {"convert --threshold half " + img + " out.pbm", "--threshold needs a whole number"},
        {"convert --dpi 0 " + img + " out.img", "--dpi needs a whole number from 1"},
        {"convert " + img + " out.img --dpi", "--dpi needs a value"},
        {"convert -j 0 --to png --out-dir d " + img, "-j needs a whole number from 1"},
        {"convert --to bmp --out-dir d " + img, "unknown format 'bmp'"},
        {"convert " + img + " -", "cannot tell the format of '-' (give --to FORMAT)"},
        {"convert --from gif - out.png", "unknown format 'gif'"},
        {"convert " + img + " /dev/stdout", "cannot tell the format of '/dev/stdout'"},
        {"convert --max-pixels -1 " + img + " out.png", "--max-pixels needs a whole number from 0"},
        {"convert --max-pixels lots " + img + " out.png", "--max-pixels needs a whole number from 0"},
        {"convert --to png --out-dir d - " + img, "standard input ('-') cannot be one of many files"},
        {"convert --out-dir d " + img, "--out-dir needs --to FORMAT"},
        {"convert --to png --out-dir d", "no files given"},
        {"convert --dither=yes " + img + " out.pbm", "unknown option --dither=yes"},
        // Numbers are digits only, with nothing around them.
        {"convert --max-pixels ' 5' " + img + " out.png", "--max-pixels needs a whole number from 0, not ' 5'"},
        {"convert --max-pixels '5 ' " + img + " out.png", "--max-pixels needs a whole number from 0, not '5 '"},
        {"convert --max-pixels +5 " + img + " out.png", "--max-pixels needs a whole number from 0, not '+5'"},
        {"convert --max-pixels 18446744073709551616 " + img + " out.png", "--max-pixels needs a whole number from 0"},
        {"convert --threshold ' 50' " + img + " out.pbm", "--threshold needs a whole number from 0 to 100, not ' 50'"},
        {"convert --threshold +50 " + img + " out.pbm", "--threshold needs a whole number from 0 to 100, not '+50'"},
        {"convert -j ' 2' --to png --out-dir d " + img, "-j needs a whole number from 1 to 1024, not ' 2'"},
        {"convert --dpi=-72 " + img + " out.img", "--dpi needs a whole number from 1 to 25400, not '-72'"},
        // An empty folder name names no folder.
        {"convert --to png --out-dir '' " + img, "--out-dir needs the name of a folder, not ''"},
        {"convert --to png --out-dir= " + img, "--out-dir needs the name of a folder, not ''"},
    };
    for (const auto &[args, message] : cases) {
        SCOPED_TRACE(args);
        const Outcome o = gemimg(args, dir.path(""));
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_TRUE(listFolder(dir.path("")).empty()) << "a usage error writes nothing";
}

// Standard input needs no --from: `convert - out.png` reads the format from
// the bytes and gives the file that converting the named file gives.
TEST(Command, StandardInputIsKnownByItsBytes) {
    ScratchDir dir;
    const std::string img = quote(kSamples / "drawing.img");
    ASSERT_EQ(gemimg("convert " + img + " " + quote(dir.path("want.png")), dir.path("")).status, 0);
    const Outcome o = gemimg("convert - " + quote(dir.path("out.png")), dir.path(""), Shell{"", "", "< " + img, "", ""});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(readFile(dir.path("out.png")), readFile(dir.path("want.png")));
}

TEST(Info, OneLinePerFileAndGoesOnPastABadOne) {
    ScratchDir dir;
    // Placed between two good files, so the line for sunset.img proves that the tool went on after
    // the failure.
    dir.write("notes.img", Bytes(30, 'n'));
    const Outcome o = gemimg("info " + quote(kSamples / "drawing.img") + " " + quote(dir.path("notes.img")) + " " +
                                 quote(kSamples / "sunset.img"),
                             dir.path(""));
    EXPECT_EQ(o.status, 1);
    const std::string drawing = (kSamples / "drawing.img").string(), sunset = (kSamples / "sunset.img").string();
    // The image size is that of the unpacked rows: 320 pixels at 1 bit are 40 bytes, times 160
    // rows is 6400; 160 pixels at 4 bits are 80 bytes, times 60 rows is 4800. The wording also
    // changes from "1 plane" to "4 planes".
    EXPECT_EQ(o.out, drawing + ": 320 x 160, 1 plane, 1 bit per pixel, image size 6400 bytes, 299 x 299 dpi, Run Length, plain header\n" +
                         sunset + ": 160 x 60, 4 planes, 4 bits per pixel, image size 4800 bytes, 299 x 299 dpi, Run Length, XIMG header\n");
    // The bad file appears on stderr only; stdout keeps one line for each good file.
    EXPECT_EQ(o.err, "gemimg: " + dir.path("notes.img").string() + ": not a GEM image\n");
    EXPECT_EQ(gemimg("info " + quote(kSamples / "greys.img"), dir.path("")).status, 0);
}

TEST(Info, Json) {
    ScratchDir dir;
    const Outcome o = gemimg("info --json " + quote(kSamples / "greys.img") + " " + quote(dir.path("gone.img")), dir.path(""));
    EXPECT_EQ(o.status, 1);
    const std::string greys = (kSamples / "greys.img").string();
    EXPECT_EQ(o.out, "[\n  {\"file\": \"" + greys +
                         "\", \"width\": 256, \"height\": 40, \"planes\": 8, \"bitsPerPixel\": 8, \"sizeBytes\": 10240, "
                         "\"xResolution\": 100, \"yResolution\": 100, \"compression\": \"Run Length\", \"header\": \"XIMG\"},\n"
                         "  {\"file\": \"" + dir.path("gone.img").string() + "\", \"error\": \"no such file\"}\n]\n");
    // Names are escaped: as messages show them (a backslash doubled), then
    // for JSON.
    fs::copy_file(kSamples / "greys.img", dir.path("a \"quoted\"\\name.img"));
    const Outcome q = gemimg("info --json " + quote(dir.path("a \"quoted\"\\name.img")), dir.path(""));
    EXPECT_EQ(q.status, 0);
    EXPECT_NE(q.out.find("a \\\"quoted\\\"\\\\\\\\name.img\""), std::string::npos) << q.out;
}

// The real samples: the header kind the tool reports is the manifest's.
TEST(Info, HeaderKindOfTheRealFiles) {
    ScratchDir dir;
    // Both files have the same size, depth and resolution, so the header kind is the only part of
    // the description that tells them apart.
    const Outcome o = gemimg("info " + quote(kSamples / "sunset.img") + " " + quote(kSamples / "colours.img"), dir.path(""));
    EXPECT_NE(o.out.find("sunset.img: 160 x 60, 4 planes, 4 bits per pixel, image size 4800 bytes, 299 x 299 dpi, Run Length, XIMG header"),
              std::string::npos);
    EXPECT_NE(o.out.find("colours.img: 160 x 60, 4 planes, 4 bits per pixel, image size 4800 bytes, 299 x 299 dpi, Run Length, plain header"),
              std::string::npos);
}

// The man page and the bash completion know every option the help lists.
TEST(Command, ManPageAndCompletionKnowEveryOption) {
    ScratchDir dir;
    // The packaging folder lies beside the samples folder in the source tree.
    const fs::path packaging = fs::path(SAMPLES_SOURCE_DIR).parent_path() / "packaging";
    const Bytes manBytes = readFile(packaging / "gemimg.1"), completionBytes = readFile(packaging / "gemimg.bash-completion");
    std::string man(manBytes.begin(), manBytes.end()), completion(completionBytes.begin(), completionBytes.end());
    // The man page writes a dash as \-.
    for (size_t at = man.find("\\-"); at != std::string::npos; at = man.find("\\-", at)) man.replace(at, 2, "-");
    // Counts every mention, so an option listed in two help texts counts twice.
    size_t options = 0;
    for (const char *help : {"--help", "info --help", "convert --help"}) {
        const Outcome o = gemimg(help, dir.path(""));
        std::istringstream lines(o.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string word;
            // Takes only the words at the start of a line that begin with a dash. A line such as
            // "-h, --help  show this" gives -h and --help and stops at "show", so dashes later in
            // a description are not taken for options.
            while (words >> word && word.rfind("-", 0) == 0) {
                // Turns "-h," into "-h" before the search.
                if (word.back() == ',') word.pop_back();
                // A lone "-" stands for standard input or output, not an option, and would be
                // found in almost any text.
                if (word.size() < 2) break;
                ++options;
                EXPECT_NE(man.find(word), std::string::npos) << word << " is not in gemimg.1";
                EXPECT_NE(completion.find(word), std::string::npos) << word << " is not in the completion";
            }
        }
    }
    // Guards the loops above: if the layout of the help changed and no options were recognised,
    // they would pass without checking anything.
    EXPECT_GE(options, 14u);
}

// JSON strings stay valid whatever bytes a file name holds.
TEST(Info, JsonStrings) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain.img", "\"plain.img\""},
        {"a \"b\"\\c", "\"a \\\"b\\\"\\\\c\""},
        {"tab\there\n", "\"tab\\there\\n\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xBC", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xBC\""},
        // Bytes that are not UTF-8 as a name shows them, \xNN, not U+FFFD.
        {"bad\xFF", "\"bad\\\\xff\""},
        {"cut\xC3", "\"cut\\\\xc3\""},
        {"overlong\xC0\xAF", "\"overlong\\\\xc0\\\\xaf\""},
        {"surrogate\xED\xA0\x80", "\"surrogate\\\\xed\\\\xa0\\\\x80\""},
        {"lone\x80x", "\"lone\\\\x80x\""},
        // C1 controls and DEL, which JSON would carry raw.
        {"csi\xC2\x9B" "2J", "\"csi\\u009b2J\""},
        {"del\x7F", "\"del\\u007f\""},
        {"nbsp\xC2\xA0", "\"nbsp\xC2\xA0\""},
    };
    for (const auto &[name, json] : cases) EXPECT_EQ(cli::jsonString(name), json) << name;
}

} // namespace
