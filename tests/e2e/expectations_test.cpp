// The command as users of image tools expect it, one row a case: the
// command line, the input's bytes, the exit status, the picture written (or
// that nothing was) and a piece of the message. Formats by their bytes,
// salvage of a file cut short, -o, --no-clobber, quiet and verbose, options
// that do not apply, images refused on a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/output_file.h"
#include "cli/temporary_files.h"
#include "support/files.h"
#include "tool.h"

using namespace e2e;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const fs::path kSamples = SAMPLES_SOURCE_DIR;

// A one-plane GEM picture 16 pixels wide, every row a literal run of its
// two bytes: row y is {0x11 * (y + 1), 0xF0 ^ y}. The first rowBytes of
// the file come in `cut` bytes after the header, when given.
constexpr int kWidth = 16, kHeight = 8;
constexpr size_t kHeaderBytes = 16, kRowRecordBytes = 4;

Bytes inkRows() {
    Bytes rows;
    for (int y = 0; y < kHeight; ++y) {
        rows.push_back(static_cast<uint8_t>(0x11 * (y + 1)));
        rows.push_back(static_cast<uint8_t>(0xF0 ^ y));
    }
    return rows;
}

Bytes gemFile() {
    Bytes records;
    const Bytes rows = inkRows();
    for (int y = 0; y < kHeight; ++y) records.insert(records.end(), {0x80, 0x02, rows[2 * y], rows[2 * y + 1]});
    return image({1, 8, 1, 2, 85, 85, kWidth, kHeight}, records);
}

Bytes cutAt(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

// The picture of packed 1-bit rows (1 black), the rows from `kept` on white.
Rgb inkPicture(int width, int height, const Bytes &rows, int kept = -1) {
    Rgb r{width, height, Bytes(static_cast<size_t>(width) * height * 3, 255)};
    const int stride = (width + 7) / 8;
    for (int y = 0; y < height && (kept < 0 || y < kept); ++y)
        for (int x = 0; x < width; ++x)
            if (rows[static_cast<size_t>(y * stride + x / 8)] & (0x80 >> (x % 8)))
                for (int c = 0; c < 3; ++c) r.pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = 0;
    return r;
}

// A 3 x 2 RGB PNG and its pixels.
const Bytes kPngRows[2] = {{255, 0, 0, 0, 255, 0, 0, 0, 255}, {10, 20, 30, 40, 50, 60, 70, 80, 90}};
Rgb pngPixels() {
    Rgb r{3, 2, kPngRows[0]};
    r.pixels.insert(r.pixels.end(), kPngRows[1].begin(), kPngRows[1].end());
    return r;
}
Bytes pngFile(const ScratchDir &dir) {
    PngPicture p;
    p.width = 3, p.height = 2, p.colourType = 2;
    p.rows = {kPngRows[0], kPngRows[1]};
    writePng(dir.path("made.png"), p);
    Bytes b = readFile(dir.path("made.png"));
    fs::remove(dir.path("made.png"));
    return b;
}

Bytes pbmFile() { return encodePbm(Pbm{kWidth, kHeight, inkRows()}); }

// What a row's input is: bytes in a file, on standard input, or a folder.
enum class Kind { gem, png, pbm, text, none };

struct Case {
    const char *what;
    std::string args;             // in the scratch folder; files by their names there
    std::vector<std::pair<std::string, std::string>> files; // name -> "gem", "png", "pbm", "cut:N", "text:...", "dir"
    std::string standardInput;    // the same kinds, piped in; empty for /dev/null
    int status;
    std::string output;           // the file whose picture is checked, empty for none
    std::string picture;          // "gem", "png", "pbm", "partial:K" (the GEM picture's first K rows), "keep"
    std::string message;          // a piece of standard error ("{size of NAME}": that file's size)
    std::vector<std::string> absent = {}; // files that must not exist after
};

Bytes bytesOf(const std::string &kind, const ScratchDir &dir) {
    if (kind == "gem") return gemFile();
    if (kind == "png") return pngFile(dir);
    if (kind == "png-no-end") return cutAt(pngFile(dir), pngFile(dir).size() - 12); // no IEND
    if (kind == "pbm") return pbmFile();
    if (kind.rfind("cut:", 0) == 0) return cutAt(gemFile(), std::stoul(kind.substr(4)));
    if (kind.rfind("text:", 0) == 0) return text(kind.substr(5));
    return {};
}

std::optional<Rgb> expected(const std::string &picture) {
    if (picture == "gem" || picture == "pbm") return inkPicture(kWidth, kHeight, inkRows());
    if (picture == "png") return pngPixels();
    if (picture.rfind("partial:", 0) == 0) return inkPicture(kWidth, kHeight, inkRows(), std::stoi(picture.substr(8)));
    return std::nullopt;
}

// The picture of a file the tool wrote: PPM and PBM read here, GEM through
// the filter.
Rgb pictureOf(const fs::path &file) {
    Rgb r;
    if (readPpm(file, r)) return r;
    if (Pbm pbm; decodePbm(readFile(file), pbm)) return inkPicture(pbm.width, pbm.height, pbm.rows);
    return gemPicture(file);
}

const std::string kCutMiddle = std::to_string(kHeaderBytes + 3 * kRowRecordBytes + 2); // three rows and a half
const std::string kCutHeader = "10";
const std::string kCutBeforeARow = std::to_string(kHeaderBytes + 2);

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        // Formats by their bytes.
        {"GEM on standard input, no --from", "convert - out.ppm", {}, "gem", 0, "out.ppm", "gem", ""},
        {"PNG on standard input, no --from", "convert - out.ppm", {}, "png", 0, "out.ppm", "png", ""},
        {"PBM on standard input, no --from", "convert - out.img", {}, "pbm", 0, "out.img", "pbm", ""},
        {"--from still forces", "convert --from png - out.ppm", {}, "gem", 1, "", "", "not a PNG image", {"out.ppm"}},
        {"a PNG named .img", "convert photo.img out.ppm", {{"photo.img", "png"}}, "", 0, "out.ppm", "png", ""},
        {"a GEM file named .png", "convert drawing.png out.ppm", {{"drawing.png", "gem"}}, "", 0, "out.ppm", "gem", ""},
        {"a .ximg input", "convert x.ximg out.ppm", {{"x.ximg", "gem"}}, "", 0, "out.ppm", "gem", ""},
        {"a .ximg output", "convert in.png out.ximg", {{"in.png", "png"}}, "", 0, "out.ximg", "png", ""},
        {"a .IMG output", "convert in.pbm OUT.IMG", {{"in.pbm", "pbm"}}, "", 0, "OUT.IMG", "pbm", ""},
        {"no extension", "convert picture out.ppm", {{"picture", "gem"}}, "", 0, "out.ppm", "gem", ""},
        {"a folder", "convert folder out.png", {{"folder", "dir"}}, "", 1, "", "", "folder: is a directory", {"out.png"}},
        {"a text file without extension", "convert notes out.png", {{"notes", "text:hello there, no picture"}}, "", 1, "",
         "", "notes: not a GEM, PNG or netpbm image", {"out.png"}},
        {"the bytes cannot tell: the name", "convert short.img out.png", {{"short.img", "cut:" + kCutHeader}}, "", 1, "", "",
         "short.img: too short to be a GEM image", {"out.png"}},
        {"an output of no known format", "convert in.img out", {{"in.img", "gem"}}, "", 2, "", "",
         "cannot tell the format of 'out' (the name must end in one of img, png, pbm, pgm, ppm, pam", {"out"}},
        {"standard output without --to", "convert in.img -", {{"in.img", "gem"}}, "", 2, "", "",
         "give --to FORMAT); the formats are img, png, pbm, pgm, ppm, pam"},
        // Salvage.
        {"cut in the middle", "convert cut.img out.ppm", {{"cut.img", "cut:" + kCutMiddle}}, "", 1, "", "",
         "cut.img: file ends before the last row (3 of 8 rows read)", {"out.ppm"}},
        {"--partial, cut in the middle", "convert --partial cut.img out.ppm", {{"cut.img", "cut:" + kCutMiddle}}, "", 3,
         "out.ppm", "partial:3", "cut.img: file ends before the last row (3 of 8 rows read); out.ppm holds the 3 rows"},
        {"--partial to GEM (the whole picture decides)", "convert --partial cut.img out.img",
         {{"cut.img", "cut:" + kCutMiddle}}, "", 3, "out.img", "partial:3", "holds the 3 rows it held, white below"},
        {"--partial from standard input", "convert --partial - out.ppm", {}, "cut:" + kCutMiddle, 3, "out.ppm",
         "partial:3", "-: file ends before the last row (3 of 8 rows read)"},
        {"--partial, cut in the header", "convert --partial cut.img out.ppm", {{"cut.img", "cut:" + kCutHeader}}, "", 1,
         "", "", "too short to be a GEM image", {"out.ppm"}},
        {"--partial, no complete row", "convert --partial cut.img out.ppm", {{"cut.img", "cut:" + kCutBeforeARow}}, "", 1,
         "", "", "file ends before the last row (0 of 8 rows read)", {"out.ppm"}},
        {"--partial on a whole file", "convert --partial in.img out.ppm", {{"in.img", "gem"}}, "", 0, "out.ppm", "gem", ""},
        // Output options.
        {"-o", "convert in.img -o out.ppm", {{"in.img", "gem"}}, "", 0, "out.ppm", "gem", ""},
        {"-oFILE", "convert -oout.ppm in.img", {{"in.img", "gem"}}, "", 0, "out.ppm", "gem", ""},
        {"-o and a second operand", "convert in.img a.ppm -o out.ppm", {{"in.img", "gem"}}, "", 2, "", "",
         "give one input file with -o", {"a.ppm", "out.ppm"}},
        {"-n on an existing output", "convert -n in.img out.ppm", {{"in.img", "gem"}, {"out.ppm", "text:keep me"}}, "", 1,
         "out.ppm", "keep", "out.ppm: exists; not replaced (--no-clobber)"},
        {"--no-clobber on a new output", "convert --no-clobber in.img out.ppm", {{"in.img", "gem"}}, "", 0, "out.ppm",
         "gem", ""},
        {"-q on a good file", "convert -q in.img out.ppm", {{"in.img", "gem"}}, "", 0, "out.ppm", "gem", ""},
        {"a PNG without its end: a warning", "convert cut.png out.ppm", {{"cut.png", "png-no-end"}}, "", 0, "out.ppm",
         "png", "cut.png: warning: the file ends after the last row"},
        {"-q: no warning", "convert -q cut.png out.ppm", {{"cut.png", "png-no-end"}}, "", 0, "out.ppm", "png", ""},
        {"-q --partial: the rows kept still said", "convert -q --partial cut.img out.ppm",
         {{"cut.img", "cut:" + kCutMiddle}}, "", 3, "out.ppm", "partial:3", "out.ppm holds the 3 rows it held"},
        {"-v", "convert -v in.img out.ppm", {{"in.img", "gem"}}, "", 0, "out.ppm", "gem",
         "in.img: GEM, plain header, 1 plane, 16 x 8, 48 bytes read; out.ppm: PPM, 396 bytes written; "},
        {"-v to GEM: the planes written", "convert -v in.png out.img", {{"in.png", "png"}}, "", 0, "out.img", "png",
         "in.png: PNG, 24 bits per pixel, 3 x 2, {size of in.png} bytes read; "},
        {"-v to GEM: the planes written", "convert -v in.png out.img", {{"in.png", "png"}}, "", 0, "out.img", "png",
         " bytes read; out.img: GEM, XIMG header, 4 planes, "},
        {"-q and -v", "convert -q -v in.img out.ppm", {{"in.img", "gem"}}, "", 2, "", "",
         "--quiet and --verbose do not go together", {"out.ppm"}},
        {"-V", "-V", {}, "", 0, "", "", ""},
        // Batches.
        {"-o in a batch", "convert --to ppm --out-dir d -o x.ppm in.img", {{"in.img", "gem"}}, "", 2, "", "",
         "-o names one output file", {"d", "x.ppm"}},
        {"a batch with a file -n keeps", "convert -n --to ppm --out-dir d a.img b.img",
         {{"a.img", "gem"}, {"b.img", "gem"}, {"d", "dir"}, {"d/b.ppm", "text:keep me"}}, "", 1, "d/a.ppm", "gem",
         "d/b.ppm: exists; not replaced (--no-clobber)\nconverted 1 of 2 files; 1 failed"},
        {"a batch with a partial file", "convert --partial --to ppm --out-dir d a.img cut.img",
         {{"a.img", "gem"}, {"cut.img", "cut:" + kCutMiddle}}, "", 3, "d/cut.ppm", "partial:3",
         "converted 2 of 2 files, 1 of them partial"},
        {"a batch with a partial and a failed file", "convert --partial --to ppm --out-dir d cut.img bad.img",
         {{"bad.img", "text:not a picture at all, a long enough line"}, {"cut.img", "cut:" + kCutMiddle}}, "", 1,
         "d/cut.ppm", "partial:3", "converted 1 of 2 files, 1 of them partial; 1 failed"},
        {"a quiet batch", "convert -q --to ppm --out-dir d a.img bad.img",
         {{"a.img", "gem"}, {"bad.img", "text:not a picture at all, a long enough line"}}, "", 1, "d/a.ppm", "gem",
         "bad.img: not a GEM image\n"},
        {"a verbose batch", "convert -v --to ppm --out-dir d a.img", {{"a.img", "gem"}}, "", 0, "d/a.ppm", "gem",
         "a.img: GEM, plain header, 1 plane, 16 x 8, 48 bytes read; d/a.ppm: PPM"},
        // Options that do not apply.
        {"--planes 4 with PNG output", "convert --planes 4 in.img out.png", {{"in.img", "gem"}}, "", 2, "", "",
         "--planes does not apply to PNG output", {"out.png"}},
        {"--dither with PPM output", "convert --dither in.img out.ppm", {{"in.img", "gem"}}, "", 2, "", "",
         "--dither does not apply to PPM output", {"out.ppm"}},
        {"--png-level with GEM output", "convert --png-level 9 in.png out.img", {{"in.png", "png"}}, "", 2, "", "",
         "--png-level does not apply to GEM output with --planes auto", {"out.img"}},
        {"--threshold with 8 planes", "convert --planes 8 --threshold 30 in.png out.img", {{"in.png", "png"}}, "", 2, "",
         "", "--threshold does not apply to GEM output with --planes 8", {"out.img"}},
        {"--dpi with PGM output", "convert --dpi 300 in.img out.pgm", {{"in.img", "gem"}}, "", 2, "", "",
         "--dpi does not apply to PGM output", {"out.pgm"}},
        {"--dpi in a batch to PAM", "convert --dpi 300 --to pam --out-dir d in.img", {{"in.img", "gem"}}, "", 2, "", "",
         "--dpi does not apply to PAM output", {"d"}},
        {"--threshold with PBM output", "convert --threshold 30 in.png out.pbm", {{"in.png", "png"}}, "", 0, "", "", ""},
        {"--planes auto with PPM output", "convert --planes auto in.img out.ppm", {{"in.img", "gem"}}, "", 0, "out.ppm",
         "gem", ""},
        {"--planes 1 with PPM output", "convert --planes 1 in.img out.ppm", {{"in.img", "gem"}}, "", 0, "out.ppm", "gem",
         ""},
        {"--planes 24 with PPM output", "convert --planes 24 in.img out.ppm", {{"in.img", "gem"}}, "", 2, "", "",
         "--planes does not apply to PPM output", {"out.ppm"}},
    };
    return all;
}

void makeFiles(const ScratchDir &dir, const Case &c) {
    for (const auto &[name, kind] : c.files) {
        if (kind == "dir") fs::create_directories(dir.path(name));
        else dir.write(name, bytesOf(kind, dir));
    }
}

TEST(UsersExpect, EveryRow) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(std::string(c.what) + ": gemimg " + c.args);
        ScratchDir dir;
        makeFiles(dir, c);
        std::string input = "< /dev/null";
        if (!c.standardInput.empty()) {
            dir.write("stdin.bytes", bytesOf(c.standardInput, dir));
            input = "";
        }
        // Standard input through a pipe, as a user's `cat x |` gives it.
        const std::string before = "cd " + quote(dir.path("")) + " && " +
                                   (input.empty() ? "cat stdin.bytes | " : std::string());
        const Outcome o = gemimg(c.args, dir.path(""), Shell{before, "", input, "", ""});
        EXPECT_EQ(o.status, c.status) << o.err;
        // "{size of NAME}" in a message stands for that file's size.
        std::string message = c.message;
        if (const auto at = message.find("{size of "); at != std::string::npos) {
            const auto end = message.find('}', at);
            const std::string name = message.substr(at + 9, end - at - 9);
            message.replace(at, end + 1 - at, std::to_string(fs::file_size(dir.path(name))));
        }
        if (message.empty()) EXPECT_EQ(o.err, "");
        else EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
        if (c.status == 2) {
            EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
        }
        if (c.args == "-V") {
            EXPECT_EQ(o.out.rfind("gemimg ", 0), 0u) << o.out;
        }
        if (c.picture == "keep") {
            EXPECT_EQ(readFile(dir.path(c.output)), text("keep me"));
        } else if (const auto want = expected(c.picture)) {
            EXPECT_EQ(pictureOf(dir.path(c.output)), *want);
        }
        for (const std::string &f : c.absent) EXPECT_FALSE(fs::exists(dir.path(f))) << f;
        for (const std::string &n : listFolder(dir.path("")))
            EXPECT_EQ(n.find(".gemimg-"), std::string::npos) << "a temporary file is left: " << n;
    }
}

// On a terminal (a pseudo-terminal here) an image is refused, with the way
// out; --force writes it all the same, and a redirection needs nothing.
TEST(UsersExpect, NoImageOnATerminal) {
    ScratchDir dir;
    dir.write("in.img", gemFile());
    const std::string in = dir.path("in.img").string();
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
        bool written;
    } cases[] = {
        {{"convert", "--to", "pbm", in, "-"}, 2, "will not write a PBM image to a terminal (give -o FILE or redirect", false},
        {{"convert", in, "/dev/stdout", "--to", "png"}, 2, "will not write a PNG image to a terminal", false},
        {{"convert", "--force", "--to", "pbm", in, "-"}, 0, "", true},
        {{"convert", "--to", "pbm", in, "-o", dir.path("out.pbm").string()}, 0, "", false},
        {{"info", in}, 0, "", true}, // text is fine
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        Child tool(c.args, dir.path(""), slave);
        ::close(slave);
        // Whatever reaches the terminal, until the tool has closed it.
        std::string shown;
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
        const int status = tool.wait();
        ::close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << " " << tool.err();
        if (*c.message) EXPECT_NE(tool.err().find(c.message), std::string::npos) << tool.err();
        else EXPECT_EQ(tool.err(), "");
        EXPECT_EQ(!shown.empty(), c.written) << shown.size() << " bytes on the terminal";
    }
    EXPECT_EQ(pictureOf(dir.path("out.pbm")), inkPicture(kWidth, kHeight, inkRows()));
}

} // namespace

// Cut at every length and piped in without --from, each kind of input is
// known by what is left of it or refused with a message; with --partial a
// GEM file gives exactly its complete rows, white below, and status 3.
TEST(UsersExpect, EveryCutOfAPipedInput) {
    ScratchDir dir;
    const std::pair<const char *, Bytes> inputs[] = {{"gem", gemFile()}, {"png", pngFile(dir)}, {"pbm", pbmFile()}};
    for (const auto &[kind, whole] : inputs) {
        for (size_t size = 0; size <= whole.size(); ++size) {
            SCOPED_TRACE(std::string(kind) + " cut at " + std::to_string(size));
            dir.write("in.bytes", cutAt(whole, size));
            const bool gem = std::string(kind) == "gem";
            const Outcome o = gemimg(std::string("convert") + (gem ? " --partial" : "") + " - " +
                                         quote(dir.path("out.ppm")),
                                     dir.path(""), Shell{"cat " + quote(dir.path("in.bytes")) + " | ", "", "", "", ""});
            const size_t rows = size < kHeaderBytes ? 0 : (size - kHeaderBytes) / kRowRecordBytes;
            if (size == whole.size() || (!gem && o.status == 0)) {
                // A PNG cut after its last row converts, with a warning.
                EXPECT_EQ(o.status, 0) << o.err;
                EXPECT_EQ(o.err.empty(), size == whole.size()) << o.err;
                EXPECT_EQ(pictureOf(dir.path("out.ppm")), *expected(kind));
            } else if (gem && rows > 0) {
                EXPECT_EQ(o.status, 3) << o.err;
                EXPECT_NE(o.err.find("(" + std::to_string(rows) + " of 8 rows read)"), std::string::npos) << o.err;
                EXPECT_EQ(pictureOf(dir.path("out.ppm")), inkPicture(kWidth, kHeight, inkRows(), static_cast<int>(rows)));
            } else {
                EXPECT_EQ(o.status, 1);
                EXPECT_EQ(o.err.rfind("gemimg: -: ", 0), 0u) << o.err;
                EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
                EXPECT_FALSE(fs::exists(dir.path("out.ppm")));
            }
            fs::remove(dir.path("out.ppm"));
        }
    }
}

// --no-clobber holds where another program takes the name while the file is
// written: the commit refuses, the other file stays, no temporary is left;
// for files with a name (renamed without replacing) and without one (linked).
TEST(UsersExpect, NoClobberHoldsWhenTheNameIsTakenMeanwhile) {
    for (const auto kind : {cli::TemporaryKind::named, cli::TemporaryKind::unnamedWherePossible}) {
        SCOPED_TRACE(kind == cli::TemporaryKind::named ? "named" : "unnamed where possible");
        ScratchDir dir;
        cli::TemporaryFiles files(cli::systemRandom, nullptr, kind);
        const std::string target = dir.path("out.ppm").string();
        cli::OutputFile out(target, &files);
        out.refuseExisting();
        ASSERT_TRUE(out.open().ok());
        std::FILE *stream = nullptr;
        ASSERT_TRUE(out.openStream(stream).ok());
        std::fputs("new", stream);
        dir.write("out.ppm", text("theirs"));
        const cli::Status s = out.commit();
        EXPECT_FALSE(s.ok());
        EXPECT_NE(s.message.find("exists; not replaced (--no-clobber)"), std::string::npos) << s.message;
        EXPECT_EQ(readFile(dir.path("out.ppm")), text("theirs"));
        EXPECT_EQ(listFolder(dir.path("")), std::vector<std::string>{"out.ppm"});
    }
}
