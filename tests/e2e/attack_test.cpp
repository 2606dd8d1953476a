// The tool under attack: what a hostile or unlucky user can do to it, one
// group of tests per fault once found. Planted links at temporary names,
// decompression bombs, memory running out in a batch, standard output that
// fails, named pipes, piped input, long names, signals, pictures without
// pixels, messages that hide their cause, and replaced outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "cli/convert.h"
#include "cli/memory_budget.h"
#include "cli/signals.h"
#include "cli/temporary_files.h"
#include "support/files.h"
#include "support/samples.h"
#include "tool.h"
#include "cli/status.h"

using namespace e2e;
using namespace testing_support;
namespace fs = std::filesystem;
using cli::temporaryName;

namespace {

const fs::path kSamples = SAMPLES_SOURCE_DIR;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Peak resident memory a conversion that holds little may take: the
// faults this guards against took gigabytes. AddressSanitizer's own
// bookkeeping counts too.
constexpr long kSmallPeakKib = kAddressSanitizer ? 96 * 1024 : 32 * 1024;

void put32(Bytes &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(Bytes &png, const char *type, const Bytes &data) {
    put32(png, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put32(png, static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG that declares width x height but holds the image data of a few
// rows at most: the shape of a decompression bomb.
Bytes pngBomb(uint32_t width, uint32_t height, uint8_t colourType = 6, uint8_t interlace = 0) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, colourType, 0, 0, interlace});
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", {0x78, 0x9c, 0x63, 0x60, 0x80, 0x01, 0x00, 0x00, 0x0a, 0x00, 0x01});
    chunk(png, "IEND", {});
    return png;
}

// A GEM file of width x height at `planes` planes whose data ends after a
// few rows: its header promises far more than the file holds.
Bytes gemBomb(uint16_t width, uint16_t height, uint16_t planes) {
    Bytes b = header(HeaderFields{1, 8, planes, 2, 85, 85, width, height});
    const size_t plane = (width + 7u) / 8u;
    for (int row = 0; row < 3; ++row)
        for (uint16_t p = 0; p < planes; ++p)
            for (size_t done = 0; done < plane; done += 127) b.push_back(static_cast<uint8_t>(std::min<size_t>(127, plane - done)));
    return b;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The names of the temporary files a folder holds.
std::vector<std::string> temporaries(const fs::path &dir) {
    std::vector<std::string> out;
    for (const std::string &n : listFolder(dir))
        if (n.find(".gemimg-") != std::string::npos) out.push_back(n);
    return out;
}

// ---- 1. Planted links at temporary names --------------------------------

struct Counter {
    uint64_t next = 1;
};
uint64_t counting(void *c) { return static_cast<Counter *>(c)->next++; }
uint64_t always7(void *) { return 7; }

// Links planted at the first names the tool tries, pointing where a writer
// that follows them would create files: every output format goes around
// them, and nothing appears at their targets. The targets exist, so that
// the new file is made under a temporary name and renamed onto them (a new
// target is given its name at once, see below).
TEST(PlantedLinks, TemporaryNamesAreCreatedExclusively) {
    ScratchDir dir;
    for (const auto kind : {cli::TemporaryKind::named, cli::TemporaryKind::unnamedWherePossible})
    for (const char *name : {"out.img", "out.png", "out.pgm", "out.pbm"}) {
        SCOPED_TRACE(std::string(name) + (kind == cli::TemporaryKind::named ? " named" : " unnamed"));
        const std::string target = dir.path(name).string();
        fs::remove(target);
        dir.write(name, text("old"));
        for (uint64_t r = 1; r <= 3; ++r)
            fs::create_symlink(dir.path("victim-" + std::to_string(r)), temporaryName(target, r));
        Counter counter;
        cli::TemporaryFiles files(counting, &counter, kind);
        cli::ConvertOptions options;
        options.temporaries = &files;
        const cli::Status s = cli::convertFile((kSamples / "drawing.img").string(), target, options);
        ASSERT_TRUE(s.ok()) << s.message;
        EXPECT_EQ(counter.next, 5u) << "three names taken, the fourth used";
        for (uint64_t r = 1; r <= 3; ++r) {
            EXPECT_FALSE(fs::exists(dir.path("victim-" + std::to_string(r)))) << "written through a planted link";
            EXPECT_TRUE(fs::is_symlink(temporaryName(target, r))) << "a planted link was replaced";
            fs::remove(temporaryName(target, r));
        }
        EXPECT_TRUE(fs::is_regular_file(target));
        const Outcome o = gemimg("convert " + quote(kSamples / "drawing.img") + " " + quote(dir.path("ref") / name), dir.path(""),
                                 Shell{"mkdir -p " + quote(dir.path("ref")) + "; ", "", "< /dev/null", "", ""});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(target), readFile(dir.path("ref") / name));
    }
}

// When every name tried is taken, the output is refused with the reason,
// and the file it was to replace stays as it was.
TEST(PlantedLinks, EveryNameTakenIsAFailureWithItsReason) {
    ScratchDir dir;
    for (const auto kind : {cli::TemporaryKind::named, cli::TemporaryKind::unnamedWherePossible})
    for (const char *name : {"out.img", "out.png"}) {
        SCOPED_TRACE(std::string(name) + (kind == cli::TemporaryKind::named ? " named" : " unnamed"));
        const std::string target = dir.path(name).string();
        fs::remove(temporaryName(target, 7));
        dir.write(name, text("old"));
        fs::create_symlink(dir.path("victim"), temporaryName(target, 7));
        cli::TemporaryFiles files(always7, nullptr, kind);
        cli::ConvertOptions options;
        options.temporaries = &files;
        const cli::Status s = cli::convertFile((kSamples / "drawing.img").string(), target, options);
        EXPECT_EQ(s.code, cli::Error::create);
        EXPECT_NE(s.message.find("cannot create it: File exists"), std::string::npos) << s.message;
        EXPECT_FALSE(fs::exists(dir.path("victim")));
        EXPECT_EQ(readFile(target), text("old"));
    }
}

// A new output, where nothing has its name, takes the name at once when
// the file is complete: no temporary name is tried, and a link planted at
// the target's own name in the meantime is not followed but replaced.
TEST(PlantedLinks, NewOutputsTakeTheirNameAtOnce) {
    ScratchDir dir;
    for (const char *name : {"new.img", "new.png"}) {
        SCOPED_TRACE(name);
        const std::string target = dir.path(name).string();
        Counter counter;
        cli::TemporaryFiles files(counting, &counter, cli::TemporaryKind::unnamedWherePossible);
        cli::ConvertOptions options;
        options.temporaries = &files;
        const cli::Status s = cli::convertFile((kSamples / "drawing.img").string(), target, options);
        ASSERT_TRUE(s.ok()) << s.message;
        EXPECT_EQ(counter.next, 1u) << "no temporary name was needed";
        EXPECT_TRUE(fs::is_regular_file(target));
        EXPECT_EQ(files.count(), 0u);
    }
    // A batch looks at nothing first: a link planted at an output's name is
    // replaced by the new file, and the file it points to is not written.
    fs::create_directory(dir.path("out"));
    fs::create_symlink(dir.path("victim.pbm"), dir.path("out/drawing.pbm"));
    const Outcome o = gemimg("convert --to pbm --out-dir " + quote(dir.path("out")) + " " + quote(kSamples / "drawing.img"),
                             dir.path(""));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::is_symlink(dir.path("out/drawing.pbm")));
    EXPECT_TRUE(fs::is_regular_file(dir.path("out/drawing.pbm")));
    EXPECT_FALSE(fs::exists(dir.path("victim.pbm")));
}

// Temporary names fit in a file name and are cut at a character boundary.
TEST(PlantedLinks, TemporaryNamesFitInAFileName) {
    const std::string e = "\xC3\xA9"; // é
    std::string accents;
    while (accents.size() < 254) accents += e;
    for (const std::string &name : {std::string("a.png"), std::string(251, 'x') + ".png", accents}) {
        const std::string t = temporaryName("/some/folder/" + name, 12345);
        const std::string file = fs::path(t).filename().string();
        EXPECT_LE(file.size(), 255u) << name.size();
        EXPECT_EQ(t.rfind("/some/folder/.", 0), 0u);
        EXPECT_EQ(file.find(".gemimg-"), file.size() - 8 - 12 - 4);
        const std::string kept = file.substr(1, file.find(".gemimg-") - 1);
        EXPECT_EQ(name.rfind(kept, 0), 0u) << "a prefix of the name";
        EXPECT_EQ(kept.size() % 2 == 0 || name != accents, true) << "no character cut in two";
    }
    EXPECT_NE(temporaryName("x.png", 1), temporaryName("x.png", 2));
}

// ---- 2. and 3. Bombs and the pixel limit --------------------------------

// A 68-byte PNG declaring 30000 x 30000 RGBA pixels fails at its first rows,
// in little memory, to every output.
TEST(Bombs, PngBombFailsInLittleMemory) {
    ScratchDir dir;
    const Bytes bomb = pngBomb(30000, 30000);
    ASSERT_EQ(bomb.size(), 68u);
    dir.write("bomb.png", bomb);
    for (const auto &[out, planes] : std::vector<std::pair<std::string, std::string>>{
             {"out.img", "auto"}, {"out.img", "1"}, {"out.pgm", "auto"}, {"out.png", "auto"}, {"out.pbm", "auto"}}) {
        SCOPED_TRACE(out + " --planes " + planes);
        Child tool({"convert", "--planes", planes, dir.path("bomb.png").string(), dir.path(out).string()}, dir.path(""));
        const int status = tool.wait();
        EXPECT_TRUE(exitedWith(status, 1)) << status << " " << tool.err();
        EXPECT_NE(tool.err().find("bomb.png: damaged PNG: Not enough image data"), std::string::npos) << tool.err();
        EXPECT_LT(tool.peakKib(), kSmallPeakKib);
        EXPECT_EQ(listFolder(dir.path("")), std::vector<std::string>{"bomb.png"});
    }
}

// Text chunks are compressed: each of a few kilobytes asks for megabytes.
// A PNG of 2 x 2 pixels with a few dozen of them, before and after the
// image data, converts in little memory, whichever kind of text it is.
TEST(Bombs, PngTextChunksTakeNoMemory) {
    ScratchDir dir;
    constexpr size_t kTextBytes = 7900000; // under libpng's own limit for one chunk
    constexpr int kChunks = 32;
    // The text compressed a block at a time: the test process stays small,
    // as what the tools it starts are measured to take includes it.
    Bytes packed(64 * 1024);
    z_stream z{};
    ASSERT_EQ(::deflateInit(&z, 9), Z_OK);
    Bytes letters(64 * 1024, 'A');
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    for (size_t done = 0; done < kTextBytes; done += letters.size()) {
        z.next_in = letters.data();
        z.avail_in = static_cast<uInt>(std::min(letters.size(), kTextBytes - done));
        const bool last = done + letters.size() >= kTextBytes;
        ASSERT_NE(::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH), Z_STREAM_ERROR);
        ASSERT_EQ(z.avail_in, 0u);
    }
    ASSERT_GT(z.avail_out, 0u);
    packed.resize(packed.size() - z.avail_out);
    ::deflateEnd(&z);
    const Bytes pixels = {0, 0x10, 0x20, 0, 0x30, 0x40}; // two rows of two greys, filter byte first
    Bytes idat(::compressBound(pixels.size()));
    uLongf idatSize = idat.size();
    ASSERT_EQ(::compress2(idat.data(), &idatSize, pixels.data(), pixels.size(), 9), Z_OK);
    idat.resize(idatSize);
    const std::pair<const char *, Bytes> kinds[] = {
        {"zTXt", text(std::string("Comment\0\0", 9))},           // keyword, compression method
        {"iTXt", text(std::string("Comment\0\1\0\0\0", 12))}, // keyword, compressed, method, language, translation
    };
    for (const auto &[kind, head] : kinds) {
        SCOPED_TRACE(kind);
        Bytes body = head;
        body.insert(body.end(), packed.begin(), packed.end());
        Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        Bytes ihdr;
        put32(ihdr, 2);
        put32(ihdr, 2);
        ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
        chunk(png, "IHDR", ihdr);
        for (int i = 0; i < kChunks; ++i) chunk(png, kind, body);
        chunk(png, "IDAT", idat);
        for (int i = 0; i < kChunks; ++i) chunk(png, kind, body);
        chunk(png, "IEND", {});
        ASSERT_LT(png.size(), size_t{1} << 20);
        dir.write("text.png", png);
        Child tool({"convert", dir.path("text.png").string(), dir.path("out.pgm").string()}, dir.path(""));
        EXPECT_TRUE(exitedWith(tool.wait(), 0)) << tool.err();
        EXPECT_EQ(tool.err(), "");
        EXPECT_LT(tool.peakKib(), kSmallPeakKib);
        EXPECT_EQ(readFile(dir.path("out.pgm")), text("P5\n2 2\n255\n\x10\x20\x30\x40"));
    }
}

// A GEM file of 65535 x 65535 at 8 planes is refused by the default limit
// before anything is allocated; with the limit off it streams (or, for GEM
// files whose planes the picture decides, is held as it is decoded), in
// little memory, until its data ends.
TEST(Bombs, GemBombIsRefusedOrStreamed) {
    ScratchDir dir;
    dir.write("b.img", gemBomb(65535, 65535, 8));
    for (const auto &[out, planes] : std::vector<std::pair<std::string, std::string>>{
             {"b.pgm", "auto"}, {"b.png", "auto"}, {"b.img", "auto"}, {"b.img", "1"}, {"b.pam", "auto"}}) {
        SCOPED_TRACE(out + " --planes " + planes);
        Child refused({"convert", "--planes", planes, dir.path("b.img").string(), dir.path(out).string()}, dir.path(""));
        EXPECT_TRUE(exitedWith(refused.wait(), 1));
        EXPECT_EQ(refused.err(), "gemimg: " + dir.path("b.img").string() +
                                     ": 65535 x 65535 pixels is more than the limit of 1073741824 pixels (see --max-pixels)\n");
        EXPECT_LT(refused.peakKib(), kSmallPeakKib);

        Child streamed({"convert", "--planes", planes, "--max-pixels", "0", dir.path("b.img").string(), dir.path(out).string()},
                       dir.path(""));
        EXPECT_TRUE(exitedWith(streamed.wait(), 1));
        EXPECT_NE(streamed.err().find("b.img: file ends before the last row (3 of 65535 rows read)"), std::string::npos)
            << streamed.err();
        EXPECT_LT(streamed.peakKib(), kSmallPeakKib);
        EXPECT_EQ(listFolder(dir.path("")), std::vector<std::string>{"b.img"});
    }
}

// The limit applies to every input format, and --max-pixels moves it.
TEST(Bombs, PixelLimitForEveryFormat) {
    ScratchDir dir;
    dir.write("big.png", pngBomb(40000, 40000, 2));
    dir.write("big.pgm", text("P5\n40000 40000\n255\n"));
    dir.write("big.img", gemBomb(40000, 40000, 1));
    dir.write("small.pbm", encodePbm(Pbm{320, 160, Bytes(40 * 160, 0x5A)}));
    struct Case {
        const char *in;
        const char *limit; // nullptr: the default
        const char *message;
    } cases[] = {
        {"big.png", nullptr, "40000 x 40000 pixels is more than the limit of 1073741824 pixels (see --max-pixels)"},
        {"big.pgm", nullptr, "40000 x 40000 pixels is more than the limit of 1073741824 pixels (see --max-pixels)"},
        {"big.img", nullptr, "40000 x 40000 pixels is more than the limit of 1073741824 pixels (see --max-pixels)"},
        {"big.png", "0", "damaged PNG"},
        {"big.pgm", "0", "file ends before the last row (0 of 40000 rows read)"},
        {"big.img", "0", "file ends before the last row (3 of 40000 rows read)"},
        {"small.pbm", "51199", "320 x 160 pixels is more than the limit of 51199 pixels"},
        {"small.pbm", "51200", nullptr},
        {"small.pbm", "1", "320 x 160 pixels is more than the limit of 1 pixels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " --max-pixels " + (c.limit ? c.limit : "(default)"));
        const std::string limit = c.limit ? std::string("--max-pixels ") + c.limit + " " : "";
        const Outcome o = gemimg("convert " + limit + quote(dir.path(c.in)) + " " + quote(dir.path("out.pam")), dir.path(""));
        if (c.message == nullptr) {
            EXPECT_EQ(o.status, 0) << o.err;
            fs::remove(dir.path("out.pam"));
            continue;
        }
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find(std::string(c.in) + ": " + c.message), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(dir.path("out.pam")));
    }
}

// A request waits while others hold too much, and one larger than the
// whole budget goes ahead once it is alone.
TEST(Bombs, MemoryBudgetMakesRequestsWait) {
    cli::MemoryBudget budget(100);
    auto first = budget.take(60);
    EXPECT_EQ(budget.inUse(), 60u);
    std::atomic<bool> got{false};
    std::thread second([&] {
        auto lease = budget.take(60);
        got = true;
    });
    while (budget.waiting() == 0) std::this_thread::yield();
    EXPECT_FALSE(got) << "60 + 60 is more than 100";
    auto small = budget.take(40); // fits beside the first
    EXPECT_EQ(budget.inUse(), 100u);
    EXPECT_FALSE(got);
    first.release();
    small.release();
    second.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(budget.inUse(), 0u);
    { auto huge = budget.take(1000); EXPECT_EQ(budget.inUse(), 1000u) << "alone, it goes ahead"; }
    EXPECT_EQ(budget.inUse(), 0u);
    cli::MemoryBudget unbounded(0);
    auto any = unbounded.take(uint64_t{1} << 60);
    EXPECT_EQ(unbounded.inUse(), 0u);
}

// ---- 4. A batch when memory runs out ------------------------------------

// A picture that cannot be held fails on its own line, named; the others
// are converted and the summary counts them, whatever the number of jobs.
TEST(LowMemory, BatchGoesOnAndNamesTheFailure) {
    ScratchDir dir;
    // Interlaced, so held whole: 2^24 x 2^24 pixels cannot be allocated.
    dir.write("huge.png", pngBomb(1u << 24, 1u << 24, 2, 1));
    const std::vector<fs::path> good = {kSamples / "drawing.img", kSamples / "sunset.img", kSamples / "greys.img"};
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::vector<std::string> args{"convert", "--max-pixels", "0", "--to", "pgm", "--out-dir",
                                      dir.path(std::string("out") + jobs).string(), "-j", jobs};
        for (const fs::path &g : good) args.push_back(g.string());
        args.insert(args.begin() + 9 + 1, dir.path("huge.png").string());
        Child tool(args, dir.path(""), -1, "/dev/null", {"ASAN_OPTIONS=allocator_may_return_null=1"});
        const int status = tool.wait();
        EXPECT_TRUE(exitedWith(status, 1)) << status << " " << tool.err();
        EXPECT_NE(tool.err().find(dir.path("huge.png").string() + ": not enough memory"), std::string::npos) << tool.err();
        EXPECT_NE(tool.err().find("converted 3 of 4 files; 1 failed"), std::string::npos) << tool.err();
        EXPECT_EQ(listFolder(dir.path(std::string("out") + jobs)),
                  (std::vector<std::string>{"drawing.pgm", "greys.pgm", "sunset.pgm"}));
    }
}

// Under a limit on the address space, a PAM whose one row takes more than
// the limit fails by itself (not without AddressSanitizer's shadow memory,
// which needs all the address space it can get).
TEST(LowMemory, BatchUnderAnAddressSpaceLimit) {
    if (kAddressSanitizer) {
        SUCCEED() << "the address-space limit leaves AddressSanitizer no room; the test above covers the batch";
        return;
    }
    ScratchDir dir;
    dir.write("huge.pam", text("P7\nWIDTH 16777216\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nENDHDR\n"));
    std::string inputs = quote(dir.path("huge.pam"));
    for (const char *s : {"drawing.img", "sunset.img", "colours.img"}) inputs += " " + quote(kSamples / s);
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const fs::path out = dir.path(std::string("out") + jobs);
        const Outcome o = gemimg("convert --to png --out-dir " + quote(out) + " -j " + jobs + " " + inputs, dir.path(""),
                                 Shell{"ulimit -v 150000; ", "", "< /dev/null", "", ""});
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("huge.pam: not enough memory"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("converted 3 of 4 files; 1 failed"), std::string::npos) << o.err;
        EXPECT_EQ(listFolder(out), (std::vector<std::string>{"colours.png", "drawing.png", "sunset.png"}));
    }
}

// ---- 5. Standard output that fails --------------------------------------

TEST(StandardOutput, WriteErrorsAreReported) {
    ScratchDir dir;
    const std::string img = quote(kSamples / "drawing.img");
    struct Case {
        std::string args;
        const char *output;
        const char *message;
    } cases[] = {
        {"info " + img, "> /dev/full", "gemimg: cannot write to standard output: No space left on device\n"},
        {"info --json " + img, "> /dev/full", "gemimg: cannot write to standard output: No space left on device\n"},
        {"info " + img, ">&-", "gemimg: cannot write to standard output: Bad file descriptor\n"},
        {"--help", "> /dev/full", "gemimg: cannot write to standard output: No space left on device\n"},
        {"--version", ">&-", "gemimg: cannot write to standard output: Bad file descriptor\n"},
        {"convert --help", "> /dev/full", "gemimg: cannot write to standard output: No space left on device\n"},
        {"convert " + img + " - --to pgm", "> /dev/full", "gemimg: -: could not write the whole file: No space left on device\n"},
        {"convert " + img + " - --to png", ">&-", "gemimg: -: could not write the whole file: Bad file descriptor\n"},
        {"convert " + img + " - --to img", "> /dev/full", "gemimg: -: could not write the whole file: No space left on device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args + " " + c.output);
        const Outcome o = gemimg(c.args, dir.path(""), Shell{"", "", "< /dev/null", c.output, ""});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.message);
    }
}

// A reader that went away ends the tool with status 1 and no message.
TEST(StandardOutput, BrokenPipeEndsQuietly) {
    ScratchDir dir;
    const std::string img = (kSamples / "drawing.img").string();
    const std::vector<std::vector<std::string>> runs = {
        {"--help"}, {"info", img, img}, {"convert", img, "-", "--to", "png"}, {"convert", img, "-", "--to", "img"},
        {"convert", img, "-", "--to", "ppm"}};
    for (const auto &args : runs) {
        SCOPED_TRACE(args.back());
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]); // nobody will read
        Child tool(args, dir.path(""), ends[1]);
        ::close(ends[1]);
        const int status = tool.wait();
        EXPECT_TRUE(exitedWith(status, 1)) << status;
        EXPECT_EQ(tool.err(), "");
    }
}

// ---- 6. Named pipes ------------------------------------------------------

// A batch refuses an input that is not a regular file, without waiting for
// it, and converts the others.
TEST(NamedPipes, BatchRefusesThemWithoutWaiting) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.path("f.img").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path("zero.img"));
    const Outcome o = gemimg("convert --to png --out-dir " + quote(dir.path("out")) + " " + quote(dir.path("f.img")) + " " +
                                 quote(kSamples / "drawing.img") + " " + quote(dir.path("zero.img")),
                             dir.path(""), Shell{"timeout 60 ", "", "< /dev/null", "", ""});
    EXPECT_EQ(o.status, 1) << "124 would be a hang: " << o.err;
    EXPECT_NE(o.err.find("f.img: not a regular file"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("zero.img: not a regular file"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("converted 1 of 3 files; 2 failed"), std::string::npos) << o.err;
    EXPECT_EQ(listFolder(dir.path("out")), std::vector<std::string>{"drawing.png"});
}

// A single input that is a named pipe is read once, as a stream: `info` and
// a conversion give what the file gives.
TEST(NamedPipes, SingleInputIsReadOnce) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.path("f.img").c_str(), 0600), 0);
    const fs::path sunset = kSamples / "sunset.img";
    const std::string feed = "cat " + quote(sunset) + " > " + quote(dir.path("f.img")) + " & ";
    const Outcome info = gemimg("info " + quote(dir.path("f.img")), dir.path(""), Shell{feed + "timeout 60 ", "", "< /dev/null", "", ""});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, dir.path("f.img").string() +
                            ": 160 x 60, 4 planes, 4 bits per pixel, image size 4800 bytes, 299 x 299 dpi, Run Length, XIMG header\n");
    const Outcome conversion = gemimg("convert " + quote(dir.path("f.img")) + " " + quote(dir.path("pipe.png")), dir.path(""),
                                      Shell{feed + "timeout 60 ", "", "< /dev/null", "", ""});
    EXPECT_EQ(conversion.status, 0) << conversion.err;
    ASSERT_EQ(gemimg("convert " + quote(sunset) + " " + quote(dir.path("file.png")), dir.path("")).status, 0);
    EXPECT_EQ(readFile(dir.path("pipe.png")), readFile(dir.path("file.png")));
}

// ---- 7. Piped input and output -------------------------------------------

// What `info` says about a file read from a pipe is what it says about the
// file: the kind of header included.
TEST(Pipes, InfoFromStandardInput) {
    ScratchDir dir;
    std::vector<fs::path> files{kSamples / "drawing.img", kSamples / "sunset.img", kSamples / "greys.img"};
    for (const Sample &s : readManifest())
        if (s.header == "XIMG" && files.size() < 6) files.push_back(samplesDir() / s.file);
    for (const fs::path &f : files) {
        SCOPED_TRACE(f.string());
        const Outcome direct = gemimg("info " + quote(f), dir.path(""));
        ASSERT_EQ(direct.status, 0);
        const std::string facts = direct.out.substr(f.string().size());
        for (const char *name : {"/dev/stdin", "-"}) {
            const Outcome piped = gemimg(std::string("info ") + name, dir.path(""), Shell{"cat " + quote(f) + " | ", "", "", "", ""});
            EXPECT_EQ(piped.status, 0) << piped.err;
            EXPECT_EQ(piped.out, name + facts);
        }
        const Outcome json = gemimg("info --json -", dir.path(""), Shell{"cat " + quote(f) + " | ", "", "", "", ""});
        EXPECT_EQ(json.status, 0);
        std::string want = gemimg("info --json " + quote(f), dir.path("")).out;
        const std::string named = "\"" + f.string() + "\"";
        want.replace(want.find(named), named.size(), "\"-\"");
        EXPECT_EQ(json.out, want);
    }
}

// Every conversion from a pipe and into a pipe gives the bytes that the
// conversion between files gives.
TEST(Pipes, ConversionsThroughStandardInputAndOutput) {
    ScratchDir dir;
    const std::vector<std::pair<fs::path, std::string>> inputs = {
        {kSamples / "sunset.img", "img"}, {kSamples / "drawing.img", "img"}};
    ASSERT_EQ(gemimg("convert " + quote(kSamples / "sunset.img") + " " + quote(dir.path("s.png")), dir.path("")).status, 0);
    ASSERT_EQ(gemimg("convert " + quote(kSamples / "greys.img") + " " + quote(dir.path("g.pam")), dir.path("")).status, 0);
    ASSERT_EQ(gemimg("convert " + quote(kSamples / "drawing.img") + " " + quote(dir.path("d.pbm")), dir.path("")).status, 0);
    const std::vector<std::pair<fs::path, std::string>> all = {
        inputs[0], inputs[1], {dir.path("s.png"), "png"}, {dir.path("g.pam"), "pam"}, {dir.path("d.pbm"), "pbm"}};
    for (const auto &[file, from] : all) {
        for (const char *to : {"img", "png", "pbm", "pgm", "ppm", "pam"}) {
            SCOPED_TRACE(file.filename().string() + " to " + to);
            const fs::path want = dir.path(std::string("want.") + to);
            ASSERT_EQ(gemimg("convert " + quote(file) + " " + quote(want), dir.path("")).status, 0);
            const Outcome in = gemimg("convert --from " + from + " - " + quote(dir.path(std::string("in.") + to)), dir.path(""),
                                      Shell{"cat " + quote(file) + " | ", "", "", "", ""});
            EXPECT_EQ(in.status, 0) << in.err;
            EXPECT_EQ(readFile(dir.path(std::string("in.") + to)), readFile(want)) << "from a pipe";
            const Outcome out = gemimg("convert " + quote(file) + " - --to " + to, dir.path(""),
                                       Shell{"", "", "< /dev/null", "| cat > " + quote(dir.path("piped")), ""});
            EXPECT_EQ(out.status, 0) << out.err;
            EXPECT_EQ(readFile(dir.path("piped")), readFile(want)) << "into a pipe";
            const Outcome both = gemimg("convert --from " + from + " --to " + to + " - -", dir.path(""),
                                        Shell{"", "", "< " + quote(file), "> " + quote(dir.path("both")), ""});
            EXPECT_EQ(both.status, 0) << both.err;
            EXPECT_EQ(readFile(dir.path("both")), readFile(want)) << "both";
        }
    }
    // Output appended to a file starts where the file ends.
    dir.write("log", text("first\n"));
    const Outcome appended = gemimg("convert " + quote(kSamples / "drawing.img") + " - --to img", dir.path(""),
                                    Shell{"", "", "< /dev/null", ">> " + quote(dir.path("log")), ""});
    EXPECT_EQ(appended.status, 0);
    ASSERT_EQ(gemimg("convert " + quote(kSamples / "drawing.img") + " " + quote(dir.path("drawing.img")), dir.path("")).status, 0);
    Bytes want = text("first\n");
    const Bytes img = readFile(dir.path("drawing.img"));
    want.insert(want.end(), img.begin(), img.end());
    EXPECT_EQ(readFile(dir.path("log")), want);
}

// ---- 8. Long names -------------------------------------------------------

TEST(LongNames, OutputsUpToTheLongestNameAndTheReasonBeyond) {
    ScratchDir dir;
    const std::string e = "\xC3\xA9";
    std::string accents;
    while (accents.size() + e.size() + 4 <= 255) accents += e;
    for (const std::string &name : {std::string(230, 'n') + ".png", std::string(251, 'n') + ".png",
                                    std::string(251, 'm') + ".img", accents + ".pgm"}) {
        SCOPED_TRACE(name.size());
        const Outcome o = gemimg("convert " + quote(kSamples / "drawing.img") + " " + quote(dir.path(name)), dir.path(""));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(fs::is_regular_file(dir.path(name)));
        fs::remove(dir.path(name));
    }
    const std::string tooLong = std::string(252, 'n') + ".png";
    const Outcome o = gemimg("convert " + quote(kSamples / "drawing.img") + " " + quote(dir.path(tooLong)), dir.path(""));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(tooLong + ": cannot create it: File name too long"), std::string::npos) << o.err;
    EXPECT_TRUE(listFolder(dir.path("")).empty());
}

// ---- 9. Signals ----------------------------------------------------------

// The writing end of a named pipe, once the process reading it has opened
// it; -1 when it ends first or does not within a minute.
int openForWriting(const fs::path &fifo, pid_t reader) {
    for (int i = 0; i < 60000; ++i) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO) return -1;
        siginfo_t ended{};
        if (::waitid(P_PID, static_cast<id_t>(reader), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0)
            return -1;
        ::usleep(1000);
    }
    return -1;
}

// True once the process holds open a new file in dir: one without a name
// yet ("dir/#123 (deleted)") or a temporary one. Waits a minute at most.
bool holdsNewFile(pid_t pid, const fs::path &dir) {
    const std::string folder = fs::path(dir).lexically_normal().string();
    for (int i = 0; i < 60000; ++i) {
        std::error_code ec;
        for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (target.rfind(folder, 0) == 0 &&
                (target.find("(deleted)") != std::string::npos || target.find(".gemimg-") != std::string::npos))
                return true;
        }
        ::usleep(1000);
    }
    return false;
}

// A conversion stopped by SIGINT, SIGTERM or SIGHUP while it writes leaves
// no temporary file, the old output as it was, and ends by that signal.
TEST(Signals, InterruptedConversionsLeaveNoTemporaryFile) {
    ScratchDir dir;
    struct Case {
        const char *from, *to;
        std::string head; // the input's first bytes; the rest never comes
        std::vector<std::string> options;
    } cases[] = {
        {"pbm", "out.png", "P4\n200 200\n" + std::string(2000, '\x55'), {}}, // one bit: row by row
        {"pgm", "out.png", "P5\n200 200\n255\n" + std::string(2000, '\x40'), {"--keep-palette"}}, // its palette whole: row by row
        {"pbm", "out.img", "P4\n64 500\n" + std::string(800, '\x55'), {"--planes", "1"}}, // one plane: row by row
        {"img", "out.ppm", std::string(reinterpret_cast<const char *>(gemBomb(64, 500, 4).data()), gemBomb(64, 500, 4).size()), {}},
    };
    for (const Case &c : cases) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.from) + " to " + c.to + ", signal " + std::to_string(sig));
            const fs::path fifo = dir.path(std::string("in.") + c.from);
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            dir.write(c.to, text("keep me"));
            std::vector<std::string> args{"convert"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(fifo.string());
            args.push_back(dir.path(c.to).string());
            Child tool(args, dir.path(""));
            const int writer = openForWriting(fifo, tool.pid());
            ASSERT_GE(writer, 0) << "the tool never opened its input";
            ASSERT_EQ(::write(writer, c.head.data(), c.head.size()), static_cast<ssize_t>(c.head.size()));
            // The conversion is under way once it holds its new file open.
            ASSERT_TRUE(holdsNewFile(tool.pid(), dir.path(""))) << "the tool never made its output";
            ::kill(tool.pid(), sig);
            const int status = tool.wait();
            ::close(writer);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << " " << tool.err();
            EXPECT_TRUE(temporaries(dir.path("")).empty());
            EXPECT_EQ(readFile(dir.path(c.to)), text("keep me"));
            fs::remove(fifo);
        }
    }
}

// Where temporary files have names, a signal removes them before the
// process ends by it; a signal ignored at the start stays ignored.
TEST(Signals, TheWatcherRemovesNamedTemporaryFiles) {
    ScratchDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork(); // the test process has no other thread now
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::signal(SIGHUP, SIG_IGN);
        cli::TemporaryFiles files(cli::systemRandom, nullptr, cli::TemporaryKind::named);
        cli::SignalWatcher watcher(files);
        std::string path;
        int error = 0;
        const int fd = files.create(dir.path("out.png").string(), 0666, path, error);
        if (fd < 0 || path.empty()) ::_exit(3);
        ::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child could not make its file";
    ::close(ready[0]);
    EXPECT_EQ(temporaries(dir.path("")).size(), 1u);
    ::kill(child, SIGHUP); // ignored
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(temporaries(dir.path("")).empty());
}

// A signal that comes once the one output is in place ends nothing: the
// tool exits with its status, and the new file stays. The test hook sends
// the signal just after the rename (or the link of a new file), every time.
// Without the hook's signal the status would be 0 as well, so a batch shows
// that it comes: there more work remains, and the signal ends the run.
TEST(Signals, ASignalAfterTheOutputIsInPlaceEndsNothing) {
    ScratchDir dir;
    const fs::path sunset = kSamples / "sunset.img", drawing = kSamples / "drawing.img";
    for (const char *to : {"png", "img", "pgm"}) {
        const fs::path want = dir.path(std::string("want.") + to);
        ASSERT_EQ(gemimg("convert --planes 1 " + quote(sunset) + " " + quote(want), dir.path("")).status, 0);
    }
    struct Case {
        const char *out;
        bool existing; // replaced by a rename; else linked in as a new file
    } cases[] = {{"out.png", false}, {"out.png", true}, {"out.img", true}, {"out.pgm", false}};
    for (const Case &c : cases) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.out) + (c.existing ? " replaced" : " new") + ", signal " + std::to_string(sig));
            if (c.existing) dir.write(c.out, text("old"));
            const Outcome o = gemimg("convert --planes 1 " + quote(sunset) + " " + quote(dir.path(c.out)), dir.path(""),
                                     "GEMIMG_TEST_SIGNAL_AFTER_RENAME=" + std::to_string(sig));
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(readFile(dir.path(c.out)), readFile(dir.path("want" + fs::path(c.out).extension().string())));
            EXPECT_TRUE(temporaries(dir.path("")).empty());
            fs::remove(dir.path(c.out));
        }
    }
    // A batch goes on after its first output: the signal ends it (sh reports
    // 128 + the signal), that output complete and nothing else left behind.
    const Outcome batch = gemimg("convert -j 1 --planes 1 --to png --out-dir " + quote(dir.path("many")) + " " +
                                     quote(sunset) + " " + quote(drawing),
                                 dir.path(""), "GEMIMG_TEST_SIGNAL_AFTER_RENAME=" + std::to_string(SIGINT));
    EXPECT_EQ(batch.status, 128 + SIGINT) << batch.err;
    EXPECT_EQ(readFile(dir.path("many/sunset.png")), readFile(dir.path("want.png")));
    EXPECT_TRUE(temporaries(dir.path("many")).empty());
}

// The same in the process itself, where temporary files have names or not,
// for a new output and a replaced one: once the one output is in place, the
// watcher lets the run end with its status; in a run of more outputs it
// ends the run by the signal.
TEST(Signals, TheWatcherLetsACompleteRunEnd) {
    ScratchDir dir;
    ASSERT_EQ(gemimg("convert " + quote(kSamples / "sunset.img") + " " + quote(dir.path("want.png")), dir.path("")).status, 0);
    for (const auto kind : {cli::TemporaryKind::named, cli::TemporaryKind::unnamedWherePossible})
        for (const bool existing : {true, false})
            for (const bool oneOutput : {true, false}) {
                SCOPED_TRACE(std::string(kind == cli::TemporaryKind::named ? "named" : "unnamed") +
                             (existing ? ", replaced" : ", new") + (oneOutput ? ", one output" : ", more outputs"));
                if (existing) dir.write("out.png", text("old"));
                const pid_t child = ::fork(); // the test process has no other thread now
                ASSERT_GE(child, 0);
                if (child == 0) {
                    ::setenv("GEMIMG_TEST_SIGNAL_AFTER_RENAME", std::to_string(SIGTERM).c_str(), 1);
                    cli::TemporaryFiles files(cli::systemRandom, nullptr, kind);
                    if (oneOutput) files.completeWithOneOutput();
                    const bool ok = [&] {
                        cli::SignalWatcher watcher(files);
                        cli::ConvertOptions options;
                        options.temporaries = &files;
                        return cli::convertFile((kSamples / "sunset.img").string(), dir.path("out.png").string(),
                                                options)
                            .ok();
                    }();
                    ::_exit(ok ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                if (oneOutput) EXPECT_TRUE(exitedWith(status, 0)) << status;
                else EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
                EXPECT_EQ(readFile(dir.path("out.png")), readFile(dir.path("want.png")));
                EXPECT_TRUE(temporaries(dir.path("")).empty());
                fs::remove(dir.path("out.png"));
            }
}

// Named temporary files and unnamed ones give the same outputs, and neither
// leaves anything behind on failure.
TEST(PlantedLinks, NamedAndUnnamedTemporaryFilesAlike) {
    ScratchDir dir;
    for (const auto kind : {cli::TemporaryKind::named, cli::TemporaryKind::unnamedWherePossible}) {
        cli::TemporaryFiles files(cli::systemRandom, nullptr, kind);
        cli::ConvertOptions options;
        options.temporaries = &files;
        const std::string tag = kind == cli::TemporaryKind::named ? "named" : "unnamed";
        for (const char *to : {"img", "png"}) {
            const std::string out = dir.path(tag + "." + to).string();
            ASSERT_TRUE(cli::convertFile((kSamples / "sunset.img").string(), out, options).ok());
        }
        // A failure after the output was begun: a PNG without pixels.
        dir.write("empty.pbm", text("P4\n0 3\n"));
        EXPECT_FALSE(cli::convertFile(dir.path("empty.pbm").string(), dir.path(tag + "-none.png").string(), options).ok());
        EXPECT_EQ(files.count(), 0u);
    }
    EXPECT_EQ(readFile(dir.path("named.img")), readFile(dir.path("unnamed.img")));
    EXPECT_EQ(readFile(dir.path("named.png")), readFile(dir.path("unnamed.png")));
    EXPECT_EQ(listFolder(dir.path("")), (std::vector<std::string>{"empty.pbm", "named.img", "named.png", "unnamed.img", "unnamed.png"}));
}

// ---- 10. Pictures without pixels ------------------------------------------

TEST(NoPixels, EveryOutputOfAZeroSizedPicture) {
    ScratchDir dir;
    const std::pair<const char *, Bytes> inputs[] = {
        {"w0.pgm", text("P5\n0 28\n8\n")},
        {"w0.pbm", text("P4\n0 5\n")},
        {"h0.ppm", text("P6\n5 0\n255\n")},
        {"w0.pam", text("P7\nWIDTH 0\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nENDHDR\n")},
        {"w0.img", header(HeaderFields{1, 8, 4, 2, 85, 85, 0, 3})},
        {"h0.img", header(HeaderFields{1, 8, 1, 1, 85, 85, 16, 0})},
    };
    for (const auto &[name, bytes] : inputs) {
        dir.write(name, bytes);
        for (const char *to : {"img", "pbm", "pgm", "ppm", "pam", "png"}) {
            SCOPED_TRACE(std::string(name) + " to " + to);
            const fs::path out = dir.path(std::string("out.") + to);
            const Outcome o = gemimg("convert " + quote(dir.path(name)) + " " + quote(out), dir.path(""));
            if (std::string(to) == "png") {
                EXPECT_EQ(o.status, 1);
                EXPECT_NE(o.err.find("a PNG cannot hold an image without pixels"), std::string::npos) << o.err;
                continue;
            }
            ASSERT_EQ(o.status, 0) << o.err;
            // It reads back, with its size.
            const Outcome back = gemimg("convert " + quote(out) + " " + quote(dir.path("back.pam")), dir.path(""));
            ASSERT_EQ(back.status, 0) << back.err;
            const Bytes readBack = readFile(dir.path("back.pam"));
            const std::string pam(readBack.begin(), readBack.end());
            const std::string name0(name);
            EXPECT_NE(pam.find(name0[0] == 'w' ? "WIDTH 0\n" : "HEIGHT 0\n"), std::string::npos) << pam;
            fs::remove(out);
        }
    }
}

// ---- 11. Messages that say why ----------------------------------------------

TEST(Messages, SystemErrorsNameTheirCause) {
    ScratchDir dir;
    dir.write("in.pgm", text("P5\n2 1\n255\n\x01\x02"));
    // Too many open files: room for the input, none for the output. The
    // sanitizers' runtime checks pointers through a pipe of its own and
    // takes a lack of descriptors for a fault, so this runs without them;
    // the reasons below run everywhere.
    if (!kAddressSanitizer) {
        Child files({"convert", dir.path("in.pgm").string(), dir.path("out.png").string()}, dir.path(""), -1, "/dev/null",
                    {}, {"prlimit", "--nofile=4"});
        EXPECT_TRUE(exitedWith(files.wait(), 1));
        EXPECT_NE(files.err().find("out.png: cannot create it: Too many open files"), std::string::npos) << files.err();
        EXPECT_FALSE(fs::exists(dir.path("out.png")));
    }
    // A folder that does not exist, and one that is a file.
    dir.write("blocker", text("x"));
    for (const auto &[out, why] : std::vector<std::pair<std::string, std::string>>{
             {"no/such/out.png", "No such file or directory"}, {"blocker/out.img", "Not a directory"},
             {"no/such/out.img", "No such file or directory"}}) {
        const Outcome o = gemimg("convert " + quote(dir.path("in.pgm")) + " " + quote(dir.path(out)), dir.path(""));
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find(out + ": cannot create it: " + why), std::string::npos) << o.err;
    }
}

// Control characters in names are escaped: each message stays one line.
TEST(Messages, ControlCharactersInNamesAreEscaped) {
    ScratchDir dir;
    const std::string odd = "two\nlines\tand\x1b[31mred.img";
    fs::copy_file(kSamples / "drawing.img", dir.path(odd));
    const Outcome info = gemimg("info " + quote(dir.path(odd)), dir.path(""));
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), 1) << info.out;
    EXPECT_NE(info.out.find("two\\nlines\\tand\\x1b[31mred.img: 320 x 160"), std::string::npos) << info.out;
    const Outcome missing = gemimg("convert " + quote(dir.path("gone\n.img")) + " " + quote(dir.path("x.png")), dir.path(""));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
    EXPECT_NE(missing.err.find("gone\\n.img: no such file"), std::string::npos) << missing.err;
    const Outcome batch = gemimg("convert --to png --out-dir " + quote(dir.path("out")) + " " + quote(dir.path("gone\n.img")),
                                 dir.path(""));
    EXPECT_EQ(std::count(batch.err.begin(), batch.err.end(), '\n'), 2) << batch.err;
}

// Backslashes, C1 controls (a lone byte 0x9b is CSI to some terminals, and
// U+009B too) and bytes that are not UTF-8 are escaped like the other
// controls, in text and in JSON alike: every name shows apart from every
// other, and JSON never gets U+FFFD for what it cannot hold.
TEST(Messages, NamesAreShownReversibly) {
    ScratchDir dir;
    const std::pair<std::string, std::string> names[] = {
        {"csi\x9b" "31mred.img", "csi\\x9b31mred.img"},
        {"csi\xc2\x9b" "31mred.img", "csi\\xc2\\x9b31mred.img"},
        {"back\\slash.img", "back\\\\slash.img"},
        {"spelt\\x1b.img", "spelt\\\\x1b.img"}, // a name that spells an escape, not one that holds it
        {"latin\xe9.img", "latin\\xe9.img"},
        {"cut\xc3.img", "cut\\xc3.img"},
        {"caf\xc3\xa9 \xe2\x82\xac.img", "caf\xc3\xa9 \xe2\x82\xac.img"}, // UTF-8 as it is
    };
    const std::string folder = dir.path("").string();
    for (const auto &[name, shown] : names) {
        SCOPED_TRACE(shown);
        fs::copy_file(kSamples / "drawing.img", dir.path(name));
        const Outcome info = gemimg("info " + quote(dir.path(name)), dir.path(""));
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.out.rfind(folder + shown + ": 320 x 160, 1 plane", 0), 0u) << info.out;

        const Outcome json = gemimg("info --json " + quote(dir.path(name)), dir.path(""));
        EXPECT_EQ(json.status, 0);
        std::string escaped; // the name as shown, in a JSON string
        for (const char c : folder + shown) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        EXPECT_NE(json.out.find("{\"file\": \"" + escaped + "\", "), std::string::npos) << json.out;
        for (size_t i = 0; i < json.out.size(); i += std::max<size_t>(1, cli::utf8Length(json.out, i)))
            ASSERT_NE(cli::utf8Length(json.out, i), 0u) << "JSON is UTF-8: " << json.out;
        EXPECT_EQ(json.out.find("\xEF\xBF\xBD"), std::string::npos) << "no U+FFFD";

        const Outcome missing = gemimg("convert " + quote(dir.path("gone-" + name)) + " " + quote(dir.path("x.png")), dir.path(""));
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.err, "gemimg: " + folder + "gone-" + shown + ": no such file\n");
        fs::remove(dir.path(name));
    }
    // A value on the command line is shown the same way.
    const Outcome usage = gemimg("convert --to " + quote(std::string("\x9b" "2J")) + " a.img b", dir.path(""));
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("unknown format '\\x9b2J'"), std::string::npos) << usage.err;
}

// A write that fails says why, whichever way the file is written: through
// libpng, the codec's streaming encoder (one plane a row at a time, or the
// planes of the whole picture) or the netpbm writer. A file larger than the
// process may write, with SIGXFSZ ignored, fails with EFBIG.
TEST(Messages, WritesThatFailGiveTheSystemsReason) {
    ScratchDir dir;
    std::mt19937 rng(22);
    Bytes noise(32 * 256), colours(128 * 128 * 3), greys(128 * 128);
    for (auto &b : noise) b = static_cast<uint8_t>(rng());
    for (auto &b : colours) b = static_cast<uint8_t>(rng());
    for (auto &b : greys) b = static_cast<uint8_t>(rng() % 16 * 17);
    const auto withHead = [](const std::string &head, const Bytes &pixels) {
        Bytes b = text(head);
        b.insert(b.end(), pixels.begin(), pixels.end());
        return b;
    };
    dir.write("noise.pbm", withHead("P4\n256 256\n", noise));
    dir.write("colours.ppm", withHead("P6\n128 128\n255\n", colours));
    dir.write("greys.pgm", withHead("P5\n128 128\n255\n", greys));
    struct Case {
        const char *in, *out, *options;
    } cases[] = {
        {"noise.pbm", "out.img", "--planes 1"}, // one plane, a row at a time
        {"noise.pbm", "out.img", ""},           // the same, chosen for black and white
        {"greys.pgm", "out.img", ""},           // 4 planes through the encoder
        {"colours.ppm", "out.img", ""},         // 24 planes
        {"noise.pbm", "out.png", ""},           // a palette PNG, in bands
        {"colours.ppm", "out.png", ""},         // RGB through libpng
        {"colours.ppm", "out.png", "--png-level 9"},
        {"noise.pbm", "out.pbm", ""},
        {"colours.ppm", "out.ppm", ""},
        {"greys.pgm", "out.pam", ""},
    };
    for (const Case &c : cases) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.in) + " to " + c.out + " " + c.options + (existing ? ", replacing a file" : ""));
            if (existing) dir.write(c.out, text("keep me"));
            const Outcome o = gemimg(std::string("convert ") + c.options + " " + quote(dir.path(c.in)) + " " +
                                         quote(dir.path(c.out)),
                                     dir.path(""), Shell{"trap '' XFSZ; ulimit -f 1; ", "", "< /dev/null", "", ""});
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, "gemimg: " + dir.path(c.out).string() + ": could not write the whole file: File too large\n");
            EXPECT_TRUE(temporaries(dir.path("")).empty());
            if (existing) EXPECT_EQ(readFile(dir.path(c.out)), text("keep me"));
            else EXPECT_FALSE(fs::exists(dir.path(c.out)));
            fs::remove(dir.path(c.out));
        }
    }
}

// Memory that runs out in libpng is said to be that, not damage.
TEST(Messages, MemoryIsNotDamage) {
    if (kAddressSanitizer) {
        SUCCEED() << "an address-space limit leaves AddressSanitizer no room";
        return;
    }
    ScratchDir dir;
    // Its row buffers alone are larger than the limit.
    dir.write("wide.png", pngBomb(16000000, 1, 6));
    const Outcome o = gemimg("convert " + quote(dir.path("wide.png")) + " " + quote(dir.path("out.pgm")), dir.path(""),
                             Shell{"ulimit -v 120000; ", "", "< /dev/null", "", ""});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "gemimg: " + dir.path("wide.png").string() + ": not enough memory\n");
}

// ---- 12. Replaced outputs -------------------------------------------------

TEST(ReplacedOutputs, KeepTheirPermissions) {
    ScratchDir dir;
    for (const char *name : {"out.png", "out.img", "out.pgm"}) {
        for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0444), fs::perms(0755)}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(mode)));
            dir.write(name, text("old"));
            fs::permissions(dir.path(name), mode);
            const Outcome o = gemimg("convert " + quote(kSamples / "drawing.img") + " " + quote(dir.path(name)), dir.path(""));
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(fs::status(dir.path(name)).permissions(), mode);
            EXPECT_NE(readFile(dir.path(name)), text("old"));
            fs::remove(dir.path(name));
        }
    }
    // A new file gets what the umask leaves of 0666.
    const Outcome o = gemimg("convert " + quote(kSamples / "drawing.img") + " " + quote(dir.path("new.png")), dir.path(""),
                             Shell{"umask 027; ", "", "< /dev/null", "", ""});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(fs::status(dir.path("new.png")).permissions(), fs::perms(0640));
}

// Without root's rights too: a read-only file is replaced and stays
// read-only.
TEST(ReplacedOutputs, ReadOnlyFileReplacedUnprivileged) {
    ScratchDir dir;
    fs::permissions(dir.path(""), fs::perms::all);
    fs::create_directory(dir.path("shared"));
    fs::permissions(dir.path("shared"), fs::perms::all);
    // The inputs where nobody may read them, whatever the source tree allows.
    const fs::path sunset = dir.write("sunset.img", readFile(kSamples / "sunset.img"));
    const fs::path drawing = dir.write("drawing.img", readFile(kSamples / "drawing.img"));
    for (const char *name : {"ro.img", "ro.png"}) {
        SCOPED_TRACE(name);
        const Outcome make = gemimg("convert " + quote(sunset) + " " + quote(dir.path("shared") / name),
                                    dir.path(""), Shell{unprivileged(), "", "< /dev/null", "> /dev/null", ""});
        ASSERT_EQ(make.status, 0) << make.err;
        fs::permissions(dir.path("shared") / name, fs::perms(0444));
        const Outcome o = gemimg("convert " + quote(drawing) + " " + quote(dir.path("shared") / name),
                                 dir.path(""), Shell{unprivileged(), "", "< /dev/null", "> /dev/null", ""});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(fs::status(dir.path("shared") / name).permissions(), fs::perms(0444));
        EXPECT_EQ(temporaries(dir.path("shared")), std::vector<std::string>{});
    }
    EXPECT_EQ(gemPicture(dir.path("shared/ro.img")), gemPicture(kSamples / "drawing.img"));
}

// A hard or symbolic link at the target is replaced by the new file; the
// file it linked to stays as it was.
TEST(ReplacedOutputs, LinksAreReplacedAndTheirFilesKept) {
    ScratchDir dir;
    dir.write("real.png", text("old"));
    fs::create_hard_link(dir.path("real.png"), dir.path("hard.png"));
    fs::create_symlink(dir.path("real.png"), dir.path("soft.png"));
    fs::create_symlink(dir.path("nowhere.png"), dir.path("dangling.png"));
    for (const char *name : {"hard.png", "soft.png", "dangling.png"}) {
        SCOPED_TRACE(name);
        const Outcome o = gemimg("convert " + quote(kSamples / "drawing.img") + " " + quote(dir.path(name)), dir.path(""));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_FALSE(fs::is_symlink(dir.path(name)));
        EXPECT_TRUE(fs::is_regular_file(dir.path(name)));
        EXPECT_EQ(fs::hard_link_count(dir.path(name)), 1u);
        EXPECT_NE(readFile(dir.path(name)), text("old"));
    }
    EXPECT_EQ(readFile(dir.path("real.png")), text("old"));
    EXPECT_EQ(fs::hard_link_count(dir.path("real.png")), 1u);
    EXPECT_FALSE(fs::exists(dir.path("nowhere.png")));
}

// An output that exists as something other than a file (here a named pipe
// with a reader) is written into, not replaced.
TEST(ReplacedOutputs, NamedPipesAreWrittenIntoNotReplaced) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.path("out.fifo").c_str(), 0600), 0);
    for (const char *to : {"png", "img"}) {
        SCOPED_TRACE(to);
        const fs::path want = dir.path(std::string("want.") + to);
        ASSERT_EQ(gemimg("convert " + quote(kSamples / "drawing.img") + " " + quote(want), dir.path("")).status, 0);
        const Shell shell{"cat " + quote(dir.path("out.fifo")) + " > " + quote(dir.path("got")) + " & timeout 60 ", "",
                          "< /dev/null", "", "; wait"};
        const Outcome o = gemimg("convert --to " + std::string(to) + " " + quote(kSamples / "drawing.img") + " " +
                                     quote(dir.path("out.fifo")),
                                 dir.path(""), shell);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(dir.path("got")), readFile(want));
        struct stat st {};
        ASSERT_EQ(::lstat(dir.path("out.fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(temporaries(dir.path("")), std::vector<std::string>{});
    }
    // The batch refuses such outputs.
    fs::create_directory(dir.path("out"));
    ASSERT_EQ(::mkfifo(dir.path("out/drawing.png").c_str(), 0600), 0);
    const Outcome batch = gemimg("convert --to png --out-dir " + quote(dir.path("out")) + " " + quote(kSamples / "drawing.img"),
                                 dir.path(""), Shell{"timeout 60 ", "", "< /dev/null", "", ""});
    EXPECT_EQ(batch.status, 1);
    EXPECT_NE(batch.err.find("drawing.png: cannot create it: it exists and is not a regular file"), std::string::npos)
        << batch.err;
}

} // namespace
