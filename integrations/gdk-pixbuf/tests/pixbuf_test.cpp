// The loader through gdk-pixbuf: every sample as a whole file and by
// increments, truncated files, the pixel cap, the size request, files that
// are not GEM images, and what the module tells gdk-pixbuf about itself.
// Run through ctest, which makes the private loader cache and MIME database.

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "area_means.h"
#include "gemimg/codec.h"
#include "pixbuf_support.h"
#include "support/files.h"
#include "support/samples.h"

namespace fs = std::filesystem;
using namespace pixbuf_testing;
using testing_support::Bytes;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::sha256Hex;

namespace {

// Every test runs in the private loader cache and MIME database (made by
// the PixbufEnvironment.Setup fixture), set before glib reads them. A
// critical or warning from glib or gdk-pixbuf is a fault: it ends the test.
class PrivateEnvironment : public testing::Environment {
public:
    // Runs before the first test. glib may keep what it reads from the environment, so these
    // values must be in place before a test calls into it.
    void SetUp() override {
        const std::string dir = GEMIMG_PRIVATE_DIR;
        // A fatal failure here makes GoogleTest skip the tests, so none of them runs against the
        // loaders installed on the machine.
        ASSERT_TRUE(fs::exists(dir + "/loaders.cache")) << "run through ctest, or run the PixbufEnvironment.Setup test";
        g_setenv("GDK_PIXBUF_MODULE_FILE", (dir + "/loaders.cache").c_str(), TRUE);
        g_setenv("XDG_DATA_HOME", (dir + "/share").c_str(), TRUE);
        // Points the search for system data away from the installed directories, so that the
        // content type of a file comes from the private MIME database under XDG_DATA_HOME.
        g_setenv("XDG_DATA_DIRS", (dir + "/no-system-data").c_str(), TRUE);
        g_setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), TRUE);
        // Keeps GIO on its local file implementation, without a desktop's virtual file system
        // service.
        g_setenv("GIO_USE_VFS", "local", TRUE);
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    }
};
// Registered while the program's globals are set up, before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here; the pointer exists only to make the
// call happen.
[[maybe_unused]] testing::Environment *const kPrivateEnvironment =
    testing::AddGlobalTestEnvironment(new PrivateEnvironment);

// Gives back one reference. A Pixbuf must therefore be handed a reference of its own, not one
// borrowed from a loader. unique_ptr skips the call for null.
struct PixbufUnref {
    void operator()(GdkPixbuf *p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct ErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// 2^28 = 268435456 pixels, which is 16384 x 16384. The cap tests look for this number in the error
// message and build headers just above it and exactly at it.
constexpr uint64_t kDefaultCap = uint64_t{1} << 28;

// What the loader reported while it loaded.
struct Events {
    // Updates that follow one another leave a single entry, so the list is the same whether the
    // rows came in one band or in hundreds.
    std::vector<std::string> order; // "size", "prepared", "updated"
    int sizeWidth = 0;
    int sizeHeight = 0;
    // onUpdated adds the first row with a count of 0, and onUpdatedRows fills in the count during
    // the same emission.
    std::vector<std::pair<int, int>> bands; // first row and rows of each update
    bool updatesFullWidth = true;
    // Set by the test before the load; empty leaves the picture at its own size. It is the one
    // input among these fields.
    std::optional<std::pair<int, int>> request; // set_size in size-prepared
};

void onSize(GdkPixbufLoader *loader, int width, int height, gpointer data) {
    auto &e = *static_cast<Events *>(data);
    e.order.push_back("size");
    e.sizeWidth = width;
    e.sizeHeight = height;
    // The size has to be set inside this callback, because the loader fixes the size of the
    // picture once the callback returns.
    if (e.request) gdk_pixbuf_loader_set_size(loader, e.request->first, e.request->second);
}

void onPrepared(GdkPixbufLoader *, gpointer data) { static_cast<Events *>(data)->order.push_back("prepared"); }

// First of two handlers for one area-updated emission. It opens the band; onUpdatedRows, connected
// to run after it, completes it.
void onUpdated(GdkPixbufLoader *loader, int x, int y, int width, int, gpointer data) {
    auto &e = *static_cast<Events *>(data);
    if (e.order.empty() || e.order.back() != "updated") e.order.push_back("updated");
    GdkPixbuf *pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The flag is only ever cleared, so a single narrow or shifted update in a load is enough to
    // fail expectBandsCover. The width is compared with the pixbuf's, which is the scaled width
    // when a size was requested.
    if (x != 0 || pixbuf == nullptr || width != gdk_pixbuf_get_width(pixbuf)) e.updatesFullWidth = false;
    e.bands.emplace_back(y, 0);
}

// Needs the band that onUpdated has just added: back() on an empty list is undefined. Connect this
// handler with g_signal_connect_after, and not without onUpdated.
void onUpdatedRows(GdkPixbufLoader *, int, int, int, int height, gpointer data) {
    static_cast<Events *>(data)->bands.back().second = height;
}

// gdk-pixbuf returns a newly allocated name, so it is copied into a string and then freed.
std::string formatName(GdkPixbufFormat *format) {
    gchar *name = gdk_pixbuf_format_get_name(format);
    std::string out = name;
    g_free(name);
    return out;
}

// A load through GdkPixbufLoader, the bytes handed over in chunks.
struct Feed {
    // Stays false when no loader could be made, and is true when there were no bytes to write.
    bool written = false; // every write succeeded
    bool closed = false;  // gdk_pixbuf_loader_close succeeded
    Error error;
    Pixbuf pixbuf;
    std::string format;
    Events events;
};

// The bytes handed over in writes that end at the given offsets, then the rest.
Feed feedPieces(const Bytes &bytes, const std::vector<size_t> &ends, const char *type = nullptr, Events events = {}) {
    Feed out;
    // Takes over the caller's size request; the results then gather in this copy. A caller that
    // passes an Events variable must read the returned events, not its own.
    out.events = std::move(events);
    GError *error = nullptr;
    GdkPixbufLoader *loader =
        type != nullptr ? gdk_pixbuf_loader_new_with_type(type, &error) : gdk_pixbuf_loader_new();
    // For instance when no module offers the named type. written and closed are still false, so
    // the caller sees a failed load with its error.
    if (loader == nullptr) {
        out.error.reset(error);
        return out;
    }
    // The handlers hold the address of out.events, so out must stay where it is until the loader
    // is gone.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(onSize), &out.events);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(onPrepared), &out.events);
    g_signal_connect(loader, "area-updated", G_CALLBACK(onUpdated), &out.events);
    g_signal_connect_after(loader, "area-updated", G_CALLBACK(onUpdatedRows), &out.events);
    out.written = true;
    size_t at = 0;
    // Goes one step past the last offset; that step writes the rest. A failed write ends the loop,
    // since the loader takes no more bytes after it.
    for (size_t i = 0; i <= ends.size() && at < bytes.size() && out.written; ++i) {
        // Offsets are kept between what is written already and the end of the bytes. With 20 bytes
        // and ends {5, 3, 50}, the writes are 0 to 5, nothing for the 3, and 5 to 20.
        const size_t end = i < ends.size() ? std::min(std::max(ends[i], at), bytes.size()) : bytes.size();
        if (end > at) out.written = gdk_pixbuf_loader_write(loader, bytes.data() + at, end - at, &error);
        at = end;
    }
    // A failed write has closed the loader already.
    if (out.written) out.closed = gdk_pixbuf_loader_close(loader, &error);
    // At most one call has set the error: a failed write stops the loop and skips the close. Takes
    // ownership; null means success.
    out.error.reset(error);
    // The loader lends its pixbuf, so a reference is added to keep the picture after the loader is
    // released below. It is fetched after a failed load too, which is how the tests see partial
    // pictures.
    if (GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(loader)) out.pixbuf.reset(GDK_PIXBUF(g_object_ref(p)));
    if (GdkPixbufFormat *f = gdk_pixbuf_loader_get_format(loader)) out.format = formatName(f);
    g_object_unref(loader);
    return out;
}

// Turns a chunk size into offsets for feedPieces. 10000 bytes in chunks of 4096 give the ends
// {4096, 8192} and a last write of 1808 bytes; a chunk as long as the bytes gives one write. The
// chunk must not be 0, or the loop would not advance.
Feed feed(const Bytes &bytes, size_t chunk, const char *type = nullptr, Events events = {}) {
    std::vector<size_t> ends;
    for (size_t at = chunk; at < bytes.size(); at += chunk) ends.push_back(at);
    return feedPieces(bytes, ends, type, std::move(events));
}

struct Loaded {
    Pixbuf pixbuf;
    Error error;
};

// The route of an application that opens a file by name: gdk-pixbuf finds the format itself and
// returns either a picture or an error. Partial pictures can be seen only through feed.
Loaded loadFile(const fs::path &file) {
    GError *error = nullptr;
    Loaded out;
    out.pixbuf.reset(gdk_pixbuf_new_from_file(file.c_str(), &error));
    out.error.reset(error);
    return out;
}

// False when there is no error at all, so a load that wrongly succeeds fails the check instead of
// reading a null pointer.
bool isError(const Error &e, GQuark domain, int code) { return e && e->domain == domain && e->code == code; }

std::string message(const Error &e) { return e ? e->message : "(no error)"; }

// Rows cover the picture once, top to bottom, in order.
void expectBandsCover(const Events &e, int height) {
    // The row at which the next band has to start. Bands (0, 4), (4, 4), (8, 2) move it to 4, 8
    // and 10 and pass for a height of 10; a gap, an overlap or a repeated band breaks the chain.
    // No bands at all leave it at 0 and fail for a picture with rows.
    int next = 0;
    for (const auto &[y, rows] : e.bands) {
        EXPECT_EQ(y, next);
        // Also catches a band whose count was not filled in by onUpdatedRows.
        EXPECT_GT(rows, 0);
        next = y + rows;
    }
    EXPECT_EQ(next, height);
    EXPECT_TRUE(e.updatesFullWidth);
}

// Sets a variable for one scope. The destructor removes it and does not bring back an earlier
// value, so scopes for the same name must not be nested. The name is kept as a pointer and has to
// outlive the object; the tests pass literals.
class EnvVar {
public:
    EnvVar(const char *name, const char *value) : name_(name) { g_setenv(name, value, TRUE); }
    ~EnvVar() { g_unsetenv(name_); }
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

private:
    const char *name_;
};

Bytes plainHeader(uint16_t width, uint16_t height) {
    // The three bytes of picture data stay the same whatever size the header claims, so a header
    // for billions of pixels still makes a tiny file.
    return testing_support::image({1, 8, 1, 2, 85, 85, width, height}, {0x80, 0x01, 0xFF});
}

// Samples.

class Samples : public testing::TestWithParam<SampleCase> {};

// For the main folder, the manifest's picture. For variants, what the codec
// itself makes of the file: its picture, its partial picture, or its error
// (the codec's own tests hold it to the manifest).
struct Expected {
    bool header = false;   // the header is accepted
    bool complete = false; // the whole picture decodes
    uint32_t rows = 0;     // rows the codec decodes
    std::string sha;       // of the picture, partial or whole
    int width = 0;
    int height = 0;
    // Tells an unsupported file from a damaged one, which gdk-pixbuf reports under different error
    // codes.
    int codecResult = 0;
};

Expected expectedFor(const SampleCase &s) {
    const CodecPicture codec = codecDecode(readFile(s.file));
    Expected e;
    e.codecResult = codec.result;
    // The codec leaves the width at 0 when it does not accept the header, so the width serves as
    // the sign of acceptance.
    e.header = codec.width != 0;
    e.complete = codec.result == GEMIMG_OK;
    e.rows = codec.rows;
    e.width = static_cast<int>(codec.width);
    e.height = static_cast<int>(codec.height);
    // Files of the main folder are held to the manifest's hash, so a codec and a loader that are
    // wrong in the same way still fail. A variant is held to the codec's own output.
    e.sha = s.variant.empty() ? s.rgbSha256 : sha256Hex(codec.rgb);
    if (s.variant.empty()) {
        // A non-fatal check, because GoogleTest's fatal ones can only be used in functions that
        // return void.
        EXPECT_EQ(codec.result, GEMIMG_OK) << "the codec does not read " << s.file;
    }
    return e;
}

TEST_P(Samples, WholeFileHasTheExpectedPixels) {
    const SampleCase &s = GetParam();
    const Expected e = expectedFor(s);
    const Loaded got = loadFile(s.file);
    // A file that decodes only in part gives no picture on this route, even where the incremental
    // test gets its first rows.
    if (!e.complete) {
        EXPECT_EQ(got.pixbuf, nullptr);
        // An unsupported kind of file has to be reported as an unknown type; other failures of the
        // codec count as a corrupt image.
        EXPECT_TRUE(isError(got.error, GDK_PIXBUF_ERROR,
                            e.codecResult == GEMIMG_EUNSUPPORTED ? GDK_PIXBUF_ERROR_UNKNOWN_TYPE
                                                                 : GDK_PIXBUF_ERROR_CORRUPT_IMAGE))
            << message(got.error);
        return;
    }
    ASSERT_NE(got.pixbuf, nullptr) << message(got.error);
    EXPECT_EQ(got.error, nullptr);
    GdkPixbuf *p = got.pixbuf.get();
    EXPECT_EQ(gdk_pixbuf_get_colorspace(p), GDK_COLORSPACE_RGB);
    EXPECT_FALSE(gdk_pixbuf_get_has_alpha(p));
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(p), 8);
    EXPECT_EQ(gdk_pixbuf_get_width(p), e.width);
    EXPECT_EQ(gdk_pixbuf_get_height(p), e.height);
    // The hash covers packed RGB without row padding, so it does not depend on the row stride that
    // gdk-pixbuf chose.
    EXPECT_EQ(sha256Hex(pixbufRgb(p)), e.sha);
    EXPECT_NE(gdk_pixbuf_get_option(p, "x-dpi"), nullptr);
}

TEST_P(Samples, IncrementsHaveTheExpectedPixelsAndReportEveryRow) {
    const SampleCase &s = GetParam();
    const Expected e = expectedFor(s);
    // Untyped: the loader is found through the content type of the bytes.
    const Feed got = feed(readFile(s.file), 4096);
    // Expected of refused files too: the format is chosen from the content type before the module
    // judges the header.
    EXPECT_EQ(got.format, "gem");
    if (!e.header) {
        // The refusal may come from a write or from the close, depending on how many bytes the
        // module needed, so only the two together are checked.
        EXPECT_FALSE(got.written && got.closed);
        EXPECT_EQ(got.pixbuf, nullptr);
        EXPECT_TRUE(got.events.order.empty());
        return;
    }
    EXPECT_EQ(got.closed, e.complete) << message(got.error);
    EXPECT_EQ(got.error == nullptr, e.complete) << message(got.error);
    if (e.rows == 0) {
        // No row whole: no picture, however large the header says it is.
        EXPECT_EQ(got.pixbuf, nullptr);
        // The header was good, so the size was announced, but no pixbuf was prepared.
        EXPECT_EQ(got.events.order, std::vector<std::string>{"size"});
        return;
    }
    ASSERT_NE(got.pixbuf, nullptr) << message(got.error);
    EXPECT_EQ(got.events.order, (std::vector<std::string>{"size", "prepared", "updated"}));
    EXPECT_EQ(got.events.sizeWidth, e.width);
    EXPECT_EQ(got.events.sizeHeight, e.height);
    // The full height is asked for even when the file was cut short: the white rows below the
    // decoded ones must be reported too, or a viewer would not redraw them.
    expectBandsCover(got.events, e.height);
    EXPECT_EQ(sha256Hex(pixbufRgb(got.pixbuf.get())), e.sha);
}

// Bytes one at a time give what one write gives: the same answer, the same
// error, the same picture and the same callbacks.
void expectOneByteAtATimeAsOneWrite(const Bytes &bytes) {
    // A chunk as long as the file leaves no inner offsets, so feed makes a single write. The type
    // is named so that the module itself receives the single bytes of the second load.
    const Feed whole = feed(bytes, bytes.size(), "gem");
    const Feed bytewise = feed(bytes, 1, "gem");
    EXPECT_EQ(bytewise.written, whole.written);
    EXPECT_EQ(bytewise.closed, whole.closed);
    EXPECT_EQ(message(bytewise.error), message(whole.error));
    // Fatal, so that the comparisons below do not read a missing pixbuf.
    ASSERT_EQ(bytewise.pixbuf != nullptr, whole.pixbuf != nullptr);
    if (whole.pixbuf != nullptr) {
        EXPECT_EQ(sha256Hex(pixbufRgb(bytewise.pixbuf.get())), sha256Hex(pixbufRgb(whole.pixbuf.get())));
        EXPECT_EQ(gdk_pixbuf_get_width(bytewise.pixbuf.get()), gdk_pixbuf_get_width(whole.pixbuf.get()));
    }
    // The order can be compared directly because runs of updates are folded into one entry. The
    // bands may be split differently, so they are checked for covering the picture instead of for
    // equality.
    EXPECT_EQ(bytewise.events.order, whole.events.order);
    if (whole.pixbuf != nullptr) expectBandsCover(bytewise.events, gdk_pixbuf_get_height(whole.pixbuf.get()));
}

TEST_P(Samples, OneByteAtATimeGivesWhatOneWriteGives) { expectOneByteAtATimeAsOneWrite(readFile(GetParam().file)); }

// The variants kept apart from the others, too.
TEST(PixbufLoader, OneByteAtATimeGivesWhatOneWriteGivesForTheNewerVariants) {
    int files = 0;
    for (const auto &entry : fs::directory_iterator(testing_support::samplesDir() / "variants-new")) {
        if (entry.path().extension() != ".img") continue;
        SCOPED_TRACE(entry.path().filename().string());
        expectOneByteAtATimeAsOneWrite(readFile(entry.path()));
        ++files;
    }
    // The loop checks nothing if the folder holds no matching files; the count keeps the test from
    // passing that way.
    EXPECT_GE(files, 4);
}

INSTANTIATE_TEST_SUITE_P(PixbufLoader, Samples, testing::ValuesIn(allSamples()), sampleName);
// Without samples the suite has no instances, which GoogleTest would report as a failure of its
// own. This turns that off and leaves the report to SamplesAreThere, which names the setting to
// look at.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Samples);

TEST(PixbufLoader, SamplesAreThere) { EXPECT_GE(allSamples().size(), 94u) << "GEMIMG_SAMPLES_DIR"; }

// Chunk sizes and the loader's own type.

const fs::path kXimg = "hypview__doc_de_images_hcp.img";     // XIMG, 4 planes, 266 x 159
const fs::path kPlain = "hypview__doc_de_images_lines.img";  // plain, 1 plane, 512 x 256

fs::path sample(const fs::path &name) { return testing_support::samplesDir() / name; }

TEST(PixbufLoader, AnyChunkSizeGivesThePicture) {
    for (const fs::path &name : {kXimg, kPlain}) {
        const Bytes bytes = readFile(sample(name));
        // Decoded by the codec directly, without gdk-pixbuf, so the loader is compared with a
        // result it had no part in.
        const std::string want = sha256Hex(codecDecode(bytes).rgb);
        // From single bytes to the whole file in one write; the sizes between make writes end
        // inside the header, inside records and inside rows.
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{22}, size_t{1000}, bytes.size()}) {
            SCOPED_TRACE(name.string() + " in chunks of " + std::to_string(chunk));
            // Without a type, gdk-pixbuf gathers bytes until it can recognise the content, so the
            // module does not see the small first writes. With "gem" it gets them as they come.
            // The cast gives both list elements one type, which the loop needs.
            for (const char *type : {static_cast<const char *>(nullptr), "gem"}) {
                const Feed got = feed(bytes, chunk, type);
                ASSERT_TRUE(got.closed) << message(got.error);
                ASSERT_NE(got.pixbuf, nullptr);
                EXPECT_EQ(sha256Hex(pixbufRgb(got.pixbuf.get())), want);
            }
        }
    }
}

// An 8-plane XIMG's kind is decided 22 bytes in; a first write that ends
// before then waits for the rest.
TEST(PixbufLoader, FirstWriteOfAnyLengthIsAccepted) {
    for (const fs::path &name : {fs::path("freemint__xaaes_src.km_img_8b_exterior.img"),
                                 fs::path("freemint__xaaes_src.km_img_8b_slwtitle.img"), kXimg, kPlain}) {
        const Bytes bytes = readFile(sample(name));
        const std::string want = sha256Hex(codecDecode(bytes).rgb);
        // Lengths on both sides of byte 22 are tried: a first write of 21 bytes leaves the kind
        // open, one of 22 settles it.
        for (size_t first = 1; first <= 64; ++first) {
            SCOPED_TRACE(name.string() + ", first write of " + std::to_string(first) + " bytes");
            for (const char *type : {static_cast<const char *>(nullptr), "gem"}) {
                // One offset makes two writes. With first = 10 they are bytes 0 to 10 and then 10
                // to the end.
                const Feed got = feedPieces(bytes, {first}, type);
                ASSERT_TRUE(got.closed) << message(got.error);
                ASSERT_NE(got.pixbuf, nullptr);
                EXPECT_EQ(sha256Hex(pixbufRgb(got.pixbuf.get())), want);
            }
        }
    }
}

TEST(PixbufLoader, MimeTypeLoaderReadsGem) {
    GError *error = nullptr;
    // Finds the module through the MIME types it lists, neither by its name nor by the content of
    // the bytes.
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_mime_type("image/x-gem", &error);
    ASSERT_NE(loader, nullptr) << (error ? error->message : "");
    const Bytes bytes = readFile(sample(kXimg));
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error));
    // The pixbuf is borrowed from the loader, so it is read before the loader is released.
    EXPECT_EQ(gdk_pixbuf_get_width(gdk_pixbuf_loader_get_pixbuf(loader)), 266);
    g_object_unref(loader);
}

TEST(PixbufLoader, ResolutionComesFromThePixelSize) {
    // 85 microns a pixel: 299 dpi; 254: 100 dpi.
    ScratchDir dir;
    // An inch is 25400 microns: 25400 / 85 = 298.8, rounded to 299, and 25400 / 254 = 100. The two
    // pixel sizes differ so that swapped axes would show. The single data byte fills the one row
    // of 8 pixels.
    const fs::path file = dir.write("dpi.img", testing_support::image({1, 8, 1, 2, 85, 254, 8, 1}, {0x01}));
    const Loaded got = loadFile(file);
    ASSERT_NE(got.pixbuf, nullptr) << message(got.error);
    EXPECT_STREQ(gdk_pixbuf_get_option(got.pixbuf.get(), "x-dpi"), "299");
    EXPECT_STREQ(gdk_pixbuf_get_option(got.pixbuf.get(), "y-dpi"), "100");
}

// Truncated files: the rows the file held, white below them, and an error.

struct Cut {
    fs::path sample;
    size_t keep; // bytes kept; 0: half the file
};

TEST(PixbufLoader, TruncatedFileGivesThePartialPictureAndAnError) {
    ScratchDir dir;
    // Each file is cut once in the middle and once early. 140 bytes of the XIMG are a little more
    // than its 118 bytes of header and palette, so the picture data has barely begun.
    for (const Cut &cut : {Cut{kXimg, 0}, Cut{kXimg, 140}, Cut{kPlain, 0}, Cut{kPlain, 300}}) {
        const Bytes whole = readFile(sample(cut.sample));
        const size_t keep = cut.keep != 0 ? cut.keep : whole.size() / 2;
        SCOPED_TRACE(cut.sample.string() + " cut to " + std::to_string(keep) + " bytes");
        const Bytes bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(keep));
        const CodecPicture full = codecDecode(whole);
        const CodecPicture partial = codecDecode(bytes);
        // These three conditions make the cut a useful one: at least one row decodes and at least
        // one is missing. Without them the checks of held and white rows could pass on nothing.
        ASSERT_EQ(partial.result, GEMIMG_ETRUNCATED);
        ASSERT_GT(partial.rows, 0u);
        ASSERT_LT(partial.rows, full.height);

        const Feed got = feed(bytes, 4096);
        // Missing bytes cannot be told from late ones while writing, so the writes succeed and the
        // close reports the error.
        EXPECT_TRUE(got.written);
        EXPECT_FALSE(got.closed);
        EXPECT_TRUE(isError(got.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE)) << message(got.error);
        EXPECT_NE(message(got.error).find(std::to_string(partial.rows) + " of " + std::to_string(full.height) +
                                          " rows"),
                  std::string::npos)
            << message(got.error);
        ASSERT_NE(got.pixbuf, nullptr);
        // Covers the white rows as well as the decoded ones.
        expectBandsCover(got.events, static_cast<int>(full.height));
        const Bytes rgb = pixbufRgb(got.pixbuf.get());
        // The decoded rows in bytes of packed RGB. The XIMG is 266 pixels wide, so each of its
        // rows takes 798 bytes. Everything from this offset on has to be 0xFF.
        const size_t held = size_t{3} * full.width * partial.rows;
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.begin() + static_cast<ptrdiff_t>(held), full.rgb.begin()))
            << "the rows the file held";
        EXPECT_TRUE(std::all_of(rgb.begin() + static_cast<ptrdiff_t>(held), rgb.end(),
                                [](uint8_t v) { return v == 0xFF; }))
            << "white below them";

        // The same bytes by file name: here the error wins and the partial picture is not
        // returned.
        const Loaded whole_file = loadFile(dir.write("cut.img", bytes));
        EXPECT_EQ(whole_file.pixbuf, nullptr);
        EXPECT_TRUE(isError(whole_file.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE))
            << message(whole_file.error);
    }
}

TEST(PixbufLoader, FileEndingInItsHeaderGivesNoPicture) {
    ScratchDir dir;
    const Bytes whole = readFile(sample(kXimg));
    // The XIMG's header is 16 bytes, then 4 for the tag and 2 for the colour model, then 16
    // palette entries of 6 bytes: 118 in all. 117 therefore stops one byte short.
    for (size_t keep : {size_t{4}, size_t{16}, size_t{30}, size_t{117}}) {
        SCOPED_TRACE(keep);
        const Bytes bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(keep));
        // With the type named, the module judges these short heads itself, without a content type
        // having to be found for 4 bytes.
        const Feed got = feed(bytes, 4096, "gem");
        EXPECT_FALSE(got.written && got.closed);
        EXPECT_EQ(got.pixbuf, nullptr);
        EXPECT_TRUE(isError(got.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE)) << message(got.error);
        // Not even the size may be announced while the header is incomplete.
        EXPECT_TRUE(got.events.order.empty());
    }
}

// A header and no whole row: an error and no picture, from the increments
// and from the file, whatever size the header claims.
TEST(PixbufLoader, HeaderWithoutAWholeRowGivesNoPicture) {
    ScratchDir dir;
    // A small picture, one exactly at the pixel cap, and one with a single row. The second would
    // need a pixbuf of 768 MiB, so it shows that no memory is taken on the word of the header
    // alone.
    for (auto [width, height] : {std::pair<uint16_t, uint16_t>{8, 8}, {16384, 16384}, {300, 1}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        Bytes bytes = testing_support::header({1, 8, 1, 1, 85, 85, width, height});
        bytes.push_back(0x80); // a literal run cut short
        const std::string rows = "0 of " + std::to_string(height) + " rows";
        for (size_t chunk : {size_t{1}, size_t{4096}}) {
            const Feed got = feed(bytes, chunk, "gem");
            // The run that was cut could still be continued, so the writes succeed and the failure
            // comes at the close.
            EXPECT_TRUE(got.written) << message(got.error);
            EXPECT_FALSE(got.closed);
            EXPECT_EQ(got.pixbuf, nullptr);
            EXPECT_EQ(got.events.order, std::vector<std::string>{"size"});
            EXPECT_TRUE(isError(got.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE)) << message(got.error);
            EXPECT_NE(message(got.error).find(rows), std::string::npos) << message(got.error);
        }
        const Loaded file = loadFile(dir.write("norows.img", bytes));
        EXPECT_EQ(file.pixbuf, nullptr);
        EXPECT_NE(message(file.error).find(rows), std::string::npos) << message(file.error);
    }
}

// Rows arrive as their bytes do: the picture is prepared at the first row
// and each band is reported before the file has ended.
TEST(PixbufLoader, RowsAreReportedWhileTheBytesArrive) {
    const Bytes bytes = readFile(sample(kPlain)); // 512 x 256, 1 plane
    GError *error = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("gem", &error);
    ASSERT_NE(loader, nullptr);
    Events events;
    // Only the update handlers are connected here. The events object is declared in this scope
    // because the loader keeps its address until it is released.
    g_signal_connect(loader, "area-updated", G_CALLBACK(onUpdated), &events);
    g_signal_connect_after(loader, "area-updated", G_CALLBACK(onUpdatedRows), &events);
    const size_t half = bytes.size() / 2;
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes.data(), half, &error));
    // Checked between the two writes: the pixbuf has to exist although the loader is still open
    // and half the bytes are missing.
    ASSERT_NE(gdk_pixbuf_loader_get_pixbuf(loader), nullptr) << "prepared at the first row";
    ASSERT_FALSE(events.bands.empty());
    // The end of the latest band is the number of rows reported so far. It must lie strictly
    // between 0 and 256 to show that rows were reported early and not held back to the end.
    const int reported = events.bands.back().first + events.bands.back().second;
    EXPECT_GT(reported, 0);
    EXPECT_LT(reported, 256);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes.data() + half, bytes.size() - half, &error));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error));
    // The bands of the first and second write have to join without a gap or a repeat at the place
    // where the bytes were split.
    expectBandsCover(events, 256);
    g_object_unref(loader);
}

TEST(PixbufLoader, PictureWithoutPixelsIsAnError) {
    ScratchDir dir;
    for (auto [width, height] : {std::pair<uint16_t, uint16_t>{0, 16}, {16, 0}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        // A header alone, since a picture with no columns or no rows has no data to follow it.
        // Either side being 0 is enough for the refusal.
        const Bytes bytes = testing_support::header({1, 8, 1, 2, 85, 85, width, height});
        const Loaded got = loadFile(dir.write("empty.img", bytes));
        EXPECT_EQ(got.pixbuf, nullptr);
        EXPECT_TRUE(isError(got.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE)) << message(got.error);
        const Feed fed = feed(bytes, 4096, "gem");
        EXPECT_FALSE(fed.written && fed.closed);
        EXPECT_EQ(fed.pixbuf, nullptr);
    }
}

// The pixel cap: refused at the header, before the size callback and before
// any pixbuf exists.

TEST(PixbufLoader, PictureAboveTheCapIsRefusedAtItsHeader) {
    ScratchDir dir;
    // 65535 x 65535 is more than a signed 32-bit number holds. 16385 x 16384 is 16384 pixels over
    // the cap. 65535 x 4097 is 268496895, while a height of 4096 would still be under it.
    for (auto [width, height] : {std::pair<uint16_t, uint16_t>{65535, 65535}, {16385, 16384}, {65535, 4097}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const Bytes bytes = plainHeader(width, height);
        const Feed got = feed(bytes, 4096, "gem");
        EXPECT_FALSE(got.written) << "refused at the first write, where the header is";
        EXPECT_EQ(got.pixbuf, nullptr);
        EXPECT_TRUE(got.events.order.empty()) << "no size request, no pixbuf";
        EXPECT_TRUE(isError(got.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY)) << message(got.error);
        // The message has to name the cap, so that a user can tell what limit was hit.
        EXPECT_NE(message(got.error).find(std::to_string(kDefaultCap)), std::string::npos) << message(got.error);

        const Loaded file = loadFile(dir.write("huge.img", bytes));
        EXPECT_EQ(file.pixbuf, nullptr);
        EXPECT_TRUE(isError(file.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY))
            << message(file.error);
    }
}

TEST(PixbufLoader, PictureAtTheCapIsAccepted) {
    // 16384 x 16384 is the cap exactly: the size request comes. Asking for no
    // pixels there keeps the 768 MiB pixbuf from being made.
    Events events;
    // Zero by zero tells gdk-pixbuf that the pixels are not wanted.
    events.request = std::pair{0, 0};
    const Feed got = feed(plainHeader(16384, 16384), 4096, "gem", events);
    EXPECT_TRUE(got.written) << message(got.error);
    // The size event is what tells acceptance from refusal here, as there is no pixbuf in either
    // case: a picture above the cap fails before it.
    EXPECT_EQ(got.events.order, std::vector<std::string>{"size"});
    EXPECT_EQ(got.events.sizeWidth, 16384);
    EXPECT_EQ(got.pixbuf, nullptr);
}

TEST(PixbufLoader, CapFromTheEnvironment) {
    const Bytes bytes = readFile(sample(kXimg)); // 266 x 159 = 42294 pixels
    struct Case {
        const char *value;
        bool loads;
    };
    // The cap is inclusive: 42293 refuses a picture of 42294 pixels and 42294 loads it. The other
    // values are no usable cap, so the default applies and this picture is far below it.
    for (const Case &c : {Case{"42293", false}, Case{"42294", true}, Case{"0", true}, Case{"many", true},
                          Case{"-1", true}, Case{"", true}}) {
        SCOPED_TRACE(std::string("GEMIMG_PIXBUF_MAX_PIXELS=") + c.value);
        // Removed at the end of each turn, before the next value is set.
        EnvVar cap("GEMIMG_PIXBUF_MAX_PIXELS", c.value);
        const Feed got = feed(bytes, 4096, "gem");
        EXPECT_EQ(got.closed, c.loads) << message(got.error);
        EXPECT_EQ(got.pixbuf != nullptr, c.loads);
    }
    // Values that are not a cap leave the default in place.
    EnvVar cap("GEMIMG_PIXBUF_MAX_PIXELS", "0");
    // One column over the default cap. The refusal shows that "0" falls back to the default and
    // does not lift the limit.
    EXPECT_FALSE(feed(plainHeader(16385, 16384), 4096, "gem").written);
}

// The size request.

TEST(PixbufLoader, SizeRequestScalesThePicture) {
    GError *error = nullptr;
    // The picture is fitted into the box with its proportions kept: 159 * 133 / 266 = 79.5, which
    // rounds to a height of 80.
    Pixbuf p(gdk_pixbuf_new_from_file_at_size(sample(kXimg).c_str(), 133, 133, &error));
    ASSERT_NE(p, nullptr) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(p.get()), 133);
    EXPECT_EQ(gdk_pixbuf_get_height(p.get()), 80);

    Events events;
    // set_size takes the size as given, with no fitting of proportions.
    events.request = std::pair{53, 32};
    const Feed got = feed(readFile(sample(kXimg)), 4096, nullptr, events);
    ASSERT_TRUE(got.closed) << message(got.error);
    EXPECT_EQ(gdk_pixbuf_get_width(got.pixbuf.get()), 53);
    EXPECT_EQ(gdk_pixbuf_get_height(got.pixbuf.get()), 32);
}

// The size request makes a smaller picture while rows are decoded: the size
// asked for, each pixel within rounding of the mean of the area it covers,
// bytes by increments or one at a time; a file cut short is white below the
// rows it held, as the whole picture would be.
TEST(PixbufLoader, SmallerSizeIsScaledWhileDecoding) {
    const fs::path names[] = {kXimg, kPlain, "freemint__xaaes_src.km_img_8b_exterior.img",
                              "variants/th-otto__z-tools__zview_tests_img_dupy_tc.img"};
    for (const fs::path &name : names) {
        for (bool cut : {false, true}) {
            Bytes bytes = readFile(sample(name));
            // Two thirds of the bytes are kept, enough for some whole rows in each of these files,
            // as the check of full.rows below demands.
            if (cut) bytes.resize(bytes.size() * 2 / 3);
            const CodecPicture full = codecDecode(bytes);
            ASSERT_GT(full.rows, 0u) << name;
            const int w = static_cast<int>(full.width), h = static_cast<int>(full.height);
            // None exceeds the source in either direction. For 266 x 159 they are 133 x 79, 1 x 1,
            // 265 x 158, 266 x 53, 3 x 159 and 39 x 32: halves, a single pixel, one less each way,
            // one side unchanged, and uneven ratios where source pixels straddle two target
            // pixels.
            const std::pair<int, int> sizes[] = {{w / 2, h / 2}, {1, 1}, {w - 1, h - 1}, {w, (h + 2) / 3},
                                                 {3, h}, {w / 7 + 1, h / 5 + 1}};
            for (const auto &[width, height] : sizes) {
                for (size_t chunk : {size_t{1}, size_t{4096}}) {
                    SCOPED_TRACE(name.string() + (cut ? " cut short" : "") + " at " + std::to_string(width) + " x " +
                                 std::to_string(height) + ", writes of " + std::to_string(chunk));
                    Events events;
                    events.request = std::pair{width, height};
                    const Feed got = feed(bytes, chunk, "gem", events);
                    EXPECT_EQ(got.closed, !cut) << message(got.error);
                    ASSERT_NE(got.pixbuf, nullptr) << message(got.error);
                    ASSERT_EQ(gdk_pixbuf_get_width(got.pixbuf.get()), width);
                    ASSERT_EQ(gdk_pixbuf_get_height(got.pixbuf.get()), height);
                    // Bands are counted in rows of the smaller picture, not of the source.
                    expectBandsCover(got.events, height);
                    const Bytes rgb = pixbufRgb(got.pixbuf.get());
                    // The exact means as doubles, one for each channel of each target pixel. For a
                    // cut file the source is the codec's partial picture, so white rows below the
                    // cut take part in the means.
                    const std::vector<double> want = areaMeans(full.rgb, w, h, width, height);
                    double worst = 0;
                    for (size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(rgb[i] - want[i]));
                    // Rounding to the nearest whole number is off by at most 0.5: a mean of 127.5
                    // may become 127 or 128. The small addition allows for floating-point error in
                    // the means.
                    EXPECT_LE(worst, 0.5 + 1e-6) << "the worst pixel is off by " << worst;
                    if (cut) {
                        // The message counts rows of the source, even when the picture made from
                        // them has fewer.
                        EXPECT_NE(message(got.error).find(std::to_string(full.rows) + " of " + std::to_string(h)),
                                  std::string::npos)
                            << message(got.error);
                    }
                }
            }
        }
    }
}

// Sizes larger in either direction come from gdk-pixbuf's own scaling of the
// whole picture; they look like it.
TEST(PixbufLoader, LargerSizeIsTheWholePictureScaled) {
    const Bytes bytes = readFile(sample(kXimg)); // 266 x 159
    const Feed whole = feed(bytes, 4096, "gem");
    ASSERT_NE(whole.pixbuf, nullptr);
    // Larger in both directions, narrower but taller, and taller by a single row. Growth in one
    // direction is enough to leave the scaling to gdk-pixbuf.
    for (const auto &[width, height] : {std::pair{532, 318}, std::pair{133, 318}, std::pair{266, 160}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        Events events;
        events.request = std::pair{width, height};
        const Feed got = feed(bytes, 4096, "gem", events);
        ASSERT_TRUE(got.closed) << message(got.error);
        ASSERT_EQ(gdk_pixbuf_get_width(got.pixbuf.get()), width);
        ASSERT_EQ(gdk_pixbuf_get_height(got.pixbuf.get()), height);
        Pixbuf want(gdk_pixbuf_scale_simple(whole.pixbuf.get(), width, height, GDK_INTERP_BILINEAR));
        // Equal to the byte, since both pictures come from the same scaling of the same pixels.
        // Another interpolation mode in the line above would break this.
        EXPECT_EQ(sha256Hex(pixbufRgb(got.pixbuf.get())), sha256Hex(pixbufRgb(want.get())));
    }
}

// A smaller size looks like gdk-pixbuf's own scaling of the whole picture.
TEST(PixbufLoader, SmallerSizeLooksLikeGdkPixbufsScaling) {
    for (const fs::path &name : {kXimg, kPlain, fs::path("freemint__xaaes_src.km_img_8b_exterior.img")}) {
        const Bytes bytes = readFile(sample(name));
        const Feed whole = feed(bytes, 4096, "gem");
        ASSERT_NE(whole.pixbuf, nullptr);
        const int w = gdk_pixbuf_get_width(whole.pixbuf.get()), h = gdk_pixbuf_get_height(whole.pixbuf.get());
        // The divisions drop the remainder: 266 x 159 by 8 asks for 33 x 19.
        for (int divisor : {2, 3, 8}) {
            SCOPED_TRACE(name.string() + " / " + std::to_string(divisor));
            Events events;
            events.request = std::pair{w / divisor, h / divisor};
            const Feed got = feed(bytes, 4096, "gem", events);
            ASSERT_NE(got.pixbuf, nullptr);
            Pixbuf want(gdk_pixbuf_scale_simple(whole.pixbuf.get(), w / divisor, h / divisor, GDK_INTERP_TILES));
            const Bytes a = pixbufRgb(got.pixbuf.get()), b = pixbufRgb(want.get());
            ASSERT_EQ(a.size(), b.size());
            double sum = 0;
            for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
            // The average difference over all channel values, on a scale of 0 to 255. The two ways
            // of scaling weigh pixels differently, so this limits how far they drift apart and
            // does not ask for equal bytes.
            EXPECT_LT(sum / double(a.size()), 12.0) << "mean difference";
        }
    }
}

TEST(PixbufLoader, FileInfoReadsOnlyTheHeader) {
    int width = 0;
    int height = 0;
    // The format belongs to gdk-pixbuf and must not be freed.
    GdkPixbufFormat *format = gdk_pixbuf_get_file_info(sample(kPlain).c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(formatName(format), "gem");
    EXPECT_EQ(width, 512);
    EXPECT_EQ(height, 256);

    Events events;
    // The same question put to a loader: with no pixels wanted, the size is announced, the
    // remaining bytes are accepted and no picture is made.
    events.request = std::pair{0, 0};
    const Feed got = feed(readFile(sample(kXimg)), 4096, nullptr, events);
    EXPECT_TRUE(got.written);
    EXPECT_EQ(got.events.order, std::vector<std::string>{"size"});
    EXPECT_EQ(got.pixbuf, nullptr);
}

// Files that are not GEM images.

TEST(PixbufLoader, DiskImagesAndNoiseAreNotLoaded) {
    ScratchDir dir;
    for (const NotGem &f : diskImagesAndNoise()) {
        SCOPED_TRACE(f.name);
        // By content type no loader takes them...
        const Loaded got = loadFile(dir.write(f.name + ".img", f.bytes));
        EXPECT_EQ(got.pixbuf, nullptr);
        EXPECT_TRUE(isError(got.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE)) << message(got.error);
        // ...and ours, asked outright, refuses them at the first write.
        const Feed fed = feed(f.bytes, 4096, "gem");
        // Naming the type skips the search by content, so this tests the module's own check of the
        // bytes. The error changes from an unknown type to a corrupt image for the same reason.
        EXPECT_FALSE(fed.written);
        EXPECT_EQ(fed.pixbuf, nullptr);
        EXPECT_TRUE(isError(fed.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE)) << message(fed.error);
    }
}

// Damaged files: whatever the bytes, a picture or an error, never both
// missing, and nothing that the sanitizers see.
TEST(PixbufLoader, DamagedFilesGiveAPictureOrAnError) {
    // A fixed seed gives the same damage on each run, so the file name and round in a failure
    // message are enough to repeat it. Adding or removing a draw changes the rounds after it.
    std::mt19937 rng(7);
    ScratchDir dir;
    // Limits a picture to 4000000 pixels, about 12 MB of RGB, when damage turns the width or
    // height into a large number. The undamaged samples used here must stay below it.
    EnvVar cap("GEMIMG_PIXBUF_MAX_PIXELS", "4000000"); // damaged sizes stay small
    for (const fs::path &name : {kXimg, kPlain, fs::path("freemint__xaaes_src.km_img_8b_exterior.img")}) {
        const Bytes whole = readFile(sample(name));
        for (int round = 0; round < 60; ++round) {
            Bytes bytes = whole;
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; ++i) {
                // Mostly in the header and the first records, where damage matters most.
                const size_t at = rng() % 2 == 0 ? rng() % std::min<size_t>(bytes.size(), 64) : rng() % bytes.size();
                // The new value can equal the old one, so a round may change fewer bytes than it
                // draws.
                bytes[at] = static_cast<uint8_t>(rng());
            }
            // One round in four also loses its end. The new length runs from 0 to one less than
            // the whole, so an empty file can occur.
            if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
            SCOPED_TRACE(name.string() + ", round " + std::to_string(round));
            // Chunks of 1 to 5000 bytes; the 1 added keeps feed from getting a chunk of 0.
            const Feed fed = feed(bytes, 1 + rng() % 5000, "gem");
            // A picture and an error together are allowed here, because a damaged file may still
            // give its first rows. A clean close without a picture is not.
            EXPECT_TRUE((fed.written && fed.closed) || fed.error != nullptr);
            if (fed.written && fed.closed) {
                EXPECT_NE(fed.pixbuf, nullptr);
            }
            const Loaded file = loadFile(dir.write("damaged.img", bytes));
            // Comparing the two null tests for inequality demands that exactly one of them is
            // missing.
            EXPECT_NE(file.pixbuf == nullptr, file.error == nullptr) << "a picture or an error, not both";
        }
    }
}

// Loads on many threads at once, as the module says it allows.
TEST(PixbufLoader, ThreadsLoadAtOnce) {
    const std::vector<SampleCase> samples = allSamples();
    // Given its full length before the threads start, so that it does not move while they write to
    // it.
    std::vector<std::string> got(samples.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes samples t, t + 6, t + 12 and so on. No two threads write the same
            // element, so no lock is needed. t is captured by value because the loop that starts
            // the threads goes on changing it.
            for (size_t i = t; i < samples.size(); i += 6) {
                GdkPixbuf *p = gdk_pixbuf_new_from_file(samples[i].file.c_str(), nullptr);
                // A dash cannot equal a hash, so a failed load shows up in the comparison after
                // the join.
                got[i] = p != nullptr ? sha256Hex(pixbufRgb(p)) : "-";
                if (p != nullptr) g_object_unref(p);
            }
        });
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < samples.size(); ++i) {
        // Variants are loaded along with the rest but not compared here: some of them are not
        // meant to give a picture.
        if (!samples[i].variant.empty()) continue;
        EXPECT_EQ(got[i], samples[i].rgbSha256) << samples[i].file;
    }
}

// What the module tells gdk-pixbuf.

using FillInfo = void (*)(GdkPixbufFormat *);
using FillVtable = void (*)(GdkPixbufModule *);

// Opens the module directly and calls its two entry points as gdk-pixbuf would, so the tests can
// read its answers without the loader cache in between.
class Module : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the symbols at once, so a missing one fails here with a message and
        // not later at a call. RTLD_LOCAL keeps the module's names away from other libraries.
        handle_ = dlopen(GEMIMG_PIXBUF_LOADER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        fillInfo_ = reinterpret_cast<FillInfo>(dlsym(handle_, "fill_info"));
        fillVtable_ = reinterpret_cast<FillVtable>(dlsym(handle_, "fill_vtable"));
        ASSERT_NE(fillInfo_, nullptr);
        ASSERT_NE(fillVtable_, nullptr);
        // Fills info_ with pointers supplied by the module, so it must not be used after TearDown
        // has closed the handle.
        fillInfo_(&info_);
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a failed SetUp too, when there may be no handle to
        // close.
        if (handle_ != nullptr) dlclose(handle_);
    }

    // The best relevance of the signature for the bytes, as gdk-pixbuf
    // matches prefixes and masks; 0 for none.
    int relevance(const Bytes &data) const {
        int best = 0;
        // An entry with a null prefix ends the table.
        for (const GdkPixbufModulePattern *p = info_.signature; p->prefix != nullptr; ++p) {
            // The prefix is a C string and cannot hold a zero byte. A pattern that needs one puts
            // some other byte there and marks the place with 'z' in the mask.
            const size_t length = std::strlen(p->prefix);
            bool match = data.size() >= length;
            for (size_t i = 0; match && i < length; ++i) {
                // Without a mask, each byte has to match as if the mask were spaces. For prefix
                // "G12" and mask " z!" the data must hold a G, then a zero, then anything but the
                // character 2. Other mask characters accept whatever byte is there.
                const char m = p->mask != nullptr ? p->mask[i] : ' ';
                const auto want = static_cast<uint8_t>(p->prefix[i]);
                switch (m) {
                case ' ': match = data[i] == want; break;
                case '!': match = data[i] != want; break;
                case 'z': match = data[i] == 0; break;
                case 'n': match = data[i] != 0; break;
                default: break;
                }
            }
            if (match) best = std::max(best, p->relevance);
        }
        return best;
    }

    void *handle_ = nullptr;
    FillInfo fillInfo_ = nullptr;
    FillVtable fillVtable_ = nullptr;
    GdkPixbufFormat info_{};
};

TEST_F(Module, DescribesTheFormat) {
    EXPECT_STREQ(info_.name, "gem");
    EXPECT_STREQ(info_.description, "GEM raster image");
    ASSERT_NE(info_.mime_types, nullptr);
    EXPECT_STREQ(info_.mime_types[0], "image/x-gem");
    // The lists end with a null pointer, so this says that there is exactly one entry.
    EXPECT_EQ(info_.mime_types[1], nullptr);
    ASSERT_NE(info_.extensions, nullptr);
    EXPECT_STREQ(info_.extensions[0], "img");
    EXPECT_EQ(info_.extensions[1], nullptr);
    // Compared as a whole, so a writable flag added to the threadsafe one would fail.
    EXPECT_EQ(info_.flags, static_cast<guint32>(GDK_PIXBUF_FORMAT_THREADSAFE)) << "threadsafe, and not writable";

    // Cleared first, so a null pointer below means that fill_vtable left the field alone.
    GdkPixbufModule module{};
    fillVtable_(&module);
    EXPECT_NE(module.load, nullptr);
    EXPECT_NE(module.begin_load, nullptr);
    EXPECT_NE(module.load_increment, nullptr);
    EXPECT_NE(module.stop_load, nullptr);
    EXPECT_EQ(module.save, nullptr);
    EXPECT_EQ(module.load_animation, nullptr);
}

TEST_F(Module, SignatureTakesEverySample) {
    for (const SampleCase &s : allSamples()) {
        Bytes head = readFile(s.file);
        // The signature has to be decided within the first 64 bytes of a file; a shorter file is
        // taken whole.
        head.resize(std::min<size_t>(head.size(), 64));
        EXPECT_GE(relevance(head), 80) << s.file;
    }
}

TEST_F(Module, SignatureRefusesNearMissesDiskImagesAndNoise) {
    // Zero means that no pattern matched, which is stricter than a low relevance.
    for (const HeaderCase &h : nearMisses()) EXPECT_EQ(relevance(h.bytes), 0) << h.name;
    for (const NotGem &f : diskImagesAndNoise()) EXPECT_EQ(relevance(f.bytes), 0) << f.name;
}

TEST_F(Module, SignatureAgreesWithTheProbe) {
    const std::vector<MagicInput> inputs = magicInputs();
    std::vector<bool> claimed;
    // Kept in the order of the inputs, so that answer and input pair up by position in the
    // comparison.
    for (const MagicInput &in : inputs) claimed.push_back(relevance(in.bytes) > 0);
    checkMagicAgainstProbe(inputs, claimed);
}

TEST(PixbufLoader, ListedInTheLoaderCache) {
    // PrivateEnvironment has set this variable, so the cache read here is the private one.
    const Bytes cache = readFile(g_getenv("GDK_PIXBUF_MODULE_FILE"));
    const std::string text(cache.begin(), cache.end());
    EXPECT_NE(text.find("libpixbufloader-gemimg.so"), std::string::npos) << text;
    // The 4 is the value of GDK_PIXBUF_FORMAT_THREADSAFE, so this line has to change along with
    // the flags checked in DescribesTheFormat.
    EXPECT_NE(text.find("\"gem\" 4 \"gdk-pixbuf\" \"GEM raster image\" \"MIT\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"image/x-gem\""), std::string::npos) << text;
}

} // namespace
