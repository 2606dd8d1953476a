// What the loader's memory grows with: the rows decoded or the size asked
// for, never the size a header claims nor the bytes after the picture. Each
// load runs in a process of its own (pixbuf_peak, or the thumbnailer), whose
// peak resident memory wait4 gives; the test compares it with the same load
// of a tiny picture, so that what the process needs anyway cancels out.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pixbuf_support.h"
#include "support/files.h"

extern char **environ;

namespace fs = std::filesystem;
using namespace pixbuf_testing;
using testing_support::Bytes;
using gemimg_fixtures::words;
using testing_support::ScratchDir;

namespace {

// Growth above the tiny picture's load that a load may take: the codec's and
// the loader's rows and tables, gdk-pixbuf's own, and what the allocator keeps.
constexpr long kSlackKiB = 16 * 1024;

struct Peak {
    long kib = -1;    // peak resident memory of the process
    std::string text; // what it printed
};

// Runs argv (through the shell, with the settings a child needs) and takes
// its peak memory.
Peak peakOf(const std::string &command, const fs::path &outputFile) {
    const std::string shell = "exec " + childEnvironment() + command + " >" + quote(outputFile) + " 2>&1";
    const char *argv[] = {"/bin/sh", "-c", shell.c_str(), nullptr};
    pid_t pid = 0;
    Peak out;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return out;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
    out.kib = usage.ru_maxrss;
    const Bytes text = testing_support::readFile(outputFile);
    out.text.assign(text.begin(), text.end());
    return out;
}

Peak probe(const ScratchDir &dir, const std::string &arguments) {
    return peakOf(quote(GEMIMG_PIXBUF_PEAK) + " " + arguments, dir.path("probe.txt"));
}

// An 8 x 8 picture of one plane: a checkerboard of 2-pixel squares.
Bytes tiny() {
    Bytes file = words({1, 8, 1, 1, 85, 85, 8, 8});
    for (int y = 0; y < 8; ++y) file.insert(file.end(), {0x80, 0x01, static_cast<uint8_t>(y / 2 % 2 ? 0x33 : 0xCC)});
    return file;
}

// A big picture in few bytes: bands of 255 rows, black and white by turns,
// each row one plane of solid runs behind a line repeat.
Bytes bigStripes(uint16_t width, uint16_t height) {
    Bytes file = words({1, 8, 1, 1, 85, 85, width, height});
    const size_t planeBytes = (width + 7) / 8;
    for (uint32_t y = 0, band = 0; y < height; y += 255, ++band) {
        const uint8_t count = static_cast<uint8_t>(std::min<uint32_t>(255, height - y));
        file.insert(file.end(), {0x00, 0x00, 0xFF, count});
        for (size_t done = 0; done < planeBytes;) {
            const size_t n = std::min<size_t>(127, planeBytes - done);
            file.push_back(static_cast<uint8_t>((band % 2 ? 0x80 : 0x00) | n));
            done += n;
        }
    }
    return file;
}

TEST(PixbufMemory, HeaderOfAHugePictureWithNoRowFailsInAFewMegabytes) {
    ScratchDir dir;
    // 17 bytes: a header of 16384 x 16384 (768 MiB of RGB) and one byte of rows.
    Bytes header = words({1, 8, 1, 1, 85, 85, 16384, 16384});
    header.push_back(0x80);
    ASSERT_EQ(header.size(), 17u);
    const fs::path huge = dir.write("huge.img", header);
    const fs::path small = dir.write("tiny.img", tiny());
    for (const char *mode : {"feed", "file"}) {
        SCOPED_TRACE(mode);
        const std::string tail = std::string(mode) == "feed" ? " 0" : "";
        const Peak base = probe(dir, std::string(mode) + " " + quote(small) + tail);
        const Peak got = probe(dir, std::string(mode) + " " + quote(huge) + tail);
        ASSERT_GT(base.kib, 0);
        ASSERT_GT(got.kib, 0);
        EXPECT_EQ(base.text, "8 8\n");
        EXPECT_EQ(got.text.rfind("none\n", 0), 0u) << got.text;
        EXPECT_NE(got.text.find("0 of 16384 rows"), std::string::npos) << got.text;
        EXPECT_LT(got.kib - base.kib, kSlackKiB) << "peak " << got.kib << " KiB, a tiny picture's " << base.kib;
    }
}

TEST(PixbufMemory, BytesAfterThePictureAreNotKept) {
    ScratchDir dir;
    const fs::path small = dir.write("tiny.img", tiny());
    const Peak base = probe(dir, "feed " + quote(small) + " 0");
    // 256 MiB after the picture, in writes of 64 KiB.
    const Peak got = probe(dir, "feed " + quote(small) + " 256");
    ASSERT_GT(base.kib, 0);
    ASSERT_GT(got.kib, 0);
    EXPECT_EQ(got.text, "8 8\n");
    EXPECT_LT(got.kib - base.kib, kSlackKiB) << "peak " << got.kib << " KiB, without the bytes after " << base.kib;
}

TEST(PixbufMemory, ASmallSizeOfABigPictureNeedsLittleMoreThanTheSmallPicture) {
    ScratchDir dir;
    // 8192 x 8192 is 192 MiB of RGB; 128 x 128 is 48 KiB.
    const fs::path big = dir.write("big.img", bigStripes(8192, 8192));
    const fs::path small = dir.write("tiny.img", tiny());
    const Peak base = probe(dir, "size " + quote(small) + " 128 128");
    const Peak got = probe(dir, "size " + quote(big) + " 128 128");
    ASSERT_GT(base.kib, 0);
    ASSERT_GT(got.kib, 0);
    EXPECT_EQ(got.text, "128 128\n");
    EXPECT_LT(got.kib - base.kib, kSlackKiB) << "peak " << got.kib << " KiB, a tiny picture's " << base.kib;

    // The thumbnailer, as a file manager runs it.
    const Peak thumbBase =
        peakOf("gdk-pixbuf-thumbnailer -s 128 " + quote(small) + " " + quote(dir.path("tiny.png")), dir.path("t.txt"));
    const Peak thumb =
        peakOf("gdk-pixbuf-thumbnailer -s 128 " + quote(big) + " " + quote(dir.path("big.png")), dir.path("t.txt"));
    ASSERT_GT(thumbBase.kib, 0) << thumbBase.text;
    ASSERT_GT(thumb.kib, 0) << thumb.text;
    EXPECT_LT(thumb.kib - thumbBase.kib, kSlackKiB) << "peak " << thumb.kib << " KiB, a tiny picture's "
                                                    << thumbBase.kib;
    GdkPixbuf *png = gdk_pixbuf_new_from_file(dir.path("big.png").c_str(), nullptr);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(png), 128);
    EXPECT_EQ(gdk_pixbuf_get_height(png), 128);
    g_object_unref(png);
}

} // namespace
