// Bad input ends a call with the right code and nothing left behind:
// directories, empty, missing and unreadable files, every truncation of a
// valid image, and headers and records that lie.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "checks/seeds.h"
#include "support/files.h"
#include "support/filter_module.h"
#include "tavcore/tavcore.h"

using namespace testing_support;
using gemimg_checks::ImageFile;

namespace {

Bytes withRecords(Bytes header, std::initializer_list<uint8_t> records) {
    header.insert(header.end(), records);
    return header;
}

class BadInput : public ::testing::Test {
protected:
    void SetUp() override { tavResetControls(); }
    void TearDown() override {
        EXPECT_EQ(tavLiveAllocations(), 0) << "a buffer leaked";
        EXPECT_EQ(tavLiveHandles(), 0) << "a handle leaked";
    }

    // fltInfo on a handle the test opened itself with open(2).
    static int32_t infoOnRawHandle(const std::filesystem::path &path, int flags) {
        const int fd = ::open(path.c_str(), flags);
        FileInfoRecord info{};
        ProbeRecord probe{0, fd, &info};
        const int32_t result = filter().info(&probe);
        if (fd >= 0) ::close(fd);
        return result;
    }

    // fltLoad of path with the description of a valid 8 × 2 one-plane image.
    static int32_t loadAsValid(const std::filesystem::path &path, int32_t *rows = nullptr) {
        static int32_t count;
        count = 0;
        FileInfoRecord info{IMG_FORMAT_ID, 8, 2, 1, 8, "Run Length", 300, 300};
        BitmapRecord bitmap{};
        bitmap.width = 8;
        bitmap.height = 2;
        bitmap.bitsPerPixel = 1;
        auto callback = [](FileInfoRecord *, BitmapRecord *, uint8_t *, int32_t, int32_t, int32_t, int32_t) {
            ++count;
            return int32_t{FLT_SUCCESS};
        };
        LoadRecord load{path.c_str(), &bitmap, callback, 0, 4096, &info};
        const int32_t result = filter().load(&load);
        if (rows) *rows = count;
        return result;
    }

    ScratchDir dir;
};

TEST_F(BadInput, Directory) {
    std::filesystem::create_directory(dir.path("folder.img"));
    EXPECT_EQ(loadAsValid(dir.path("folder.img")), FLT_OPEN_FAILED);
    EXPECT_EQ(infoOnRawHandle(dir.path("folder.img"), O_RDONLY | O_DIRECTORY), FLT_HEADER_SHORT);
}

TEST_F(BadInput, EmptyFile) {
    const auto file = dir.write("empty.img", {});
    EXPECT_EQ(infoOnRawHandle(file, O_RDONLY), FLT_HEADER_SHORT);
    int32_t rows = -1;
    EXPECT_EQ(loadAsValid(file, &rows), FLT_FILE_TRUNCATED);
    EXPECT_EQ(rows, 0);
}

TEST_F(BadInput, MissingFileAndClosedHandle) {
    EXPECT_EQ(loadAsValid(dir.path("missing.img")), FLT_OPEN_FAILED);
    FileInfoRecord info{};
    for (int32_t handle : {-1, 9999}) {
        ProbeRecord probe{0, handle, &info};
        EXPECT_EQ(filter().info(&probe), FLT_HEADER_SHORT) << handle;
    }
}

// A file of mode 000 is unreadable to anyone but root: run as root, the
// check runs in a child process that has become nobody.
TEST_F(BadInput, UnreadableFile) {
    const auto file = dir.write("locked.img", withRecords(gemimg_checks::gemHeader(8, 1, 1, 8, 2), {0x81, 0x81}));
    std::filesystem::permissions(dir.path(""), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    std::filesystem::permissions(file, std::filesystem::perms::none);
    const auto check = [&] { return loadAsValid(file) == FLT_OPEN_FAILED && infoOnRawHandle(file, O_RDONLY) == FLT_HEADER_SHORT; };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    // The module is loaded before the child becomes nobody, who may not be
    // able to reach the build tree.
    (void)testing_support::filter();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not become nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unreadable file was read, or refused with the wrong result";
}

// Every byte of these images is needed, so no shorter prefix loads, with any
// buffer; the whole image does.
TEST_F(BadInput, TruncationAtEveryOffset) {
    for (const ImageFile &f : gemimg_checks::validImages()) {
        const LoadOutcome whole = loadImage(dir.write("whole.img", f.bytes));
        ASSERT_EQ(whole.loadResult, FLT_SUCCESS) << f.name;
        for (size_t cut = 0; cut < f.bytes.size(); ++cut) {
            const auto file = dir.write("cut.img", Bytes(f.bytes.begin(), f.bytes.begin() + static_cast<long>(cut)));
            for (int32_t size : {3, 4096}) {
                LoadOptions options;
                options.readBufferSize = size;
                const LoadOutcome o = loadImage(file, options);
                EXPECT_NE(o.loadResult, FLT_SUCCESS) << f.name << " cut at " << cut << ", buffer " << size;
                EXPECT_LT(o.rows.size(), static_cast<size_t>(whole.info.height)) << f.name << " cut at " << cut;
            }
        }
    }
}

struct Expected {
    int32_t info;
    int32_t load; // after fltInfo succeeded
    size_t rows;
};

// The bad images by name prefix; each prefix stands for the 1, 4 and 8 plane
// variants where there are some.
const std::map<std::string, Expected> &expectations() {
    static const std::map<std::string, Expected> table = {
        {"header-words-0", {FLT_WRONG_FORMAT, 0, 0}},
        {"header-words-1", {FLT_WRONG_FORMAT, 0, 0}},
        {"header-words-7", {FLT_WRONG_FORMAT, 0, 0}},
        {"header-words-10", {FLT_WRONG_FORMAT, 0, 0}},
        {"header-words-65535", {FLT_WRONG_FORMAT, 0, 0}},
        {"width0-", {FLT_SUCCESS, FLT_SUCCESS, 3}},
        {"height0-", {FLT_SUCCESS, FLT_SUCCESS, 0}},
        {"width65535-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 0}},
        // A 65535-byte pattern is cut at the end of the plane, but the file
        // does not hold its bytes.
        {"both65535-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 0}},
        {"height65535-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 255}},
        {"pattern0-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 0}},
        {"pattern0-p1", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 1}},
        {"pattern65535-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 0}},
        // A record of the whole line fills the first plane only.
        {"spanning-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 0}},
        {"spanning-solid-p1", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 1}},
        {"spanning-literal-p1", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 1}},
        {"endless-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 0}},
        {"header-only-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 0}},
        {"ximg-header-only-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 0}},
        {"ximg-palette-cut-", {FLT_SUCCESS, FLT_FILE_TRUNCATED, 0}},
        {"ximg-signature-wrong-", {FLT_WRONG_FORMAT, 0, 0}},
        {"ximg-model-1-", {FLT_WRONG_FORMAT, 0, 0}},
        {"planes-", {FLT_WRONG_FORMAT, 0, 0}},
        {"version-3", {FLT_WRONG_FORMAT, 0, 0}},
        {"timg-version-1", {FLT_WRONG_FORMAT, 0, 0}},
        {"ximg24-with-palette-length", {FLT_WRONG_FORMAT, 0, 0}},
        {"hyperpaint-word-not-st", {FLT_WRONG_FORMAT, 0, 0}},
        {"sttt-colours-15", {FLT_WRONG_FORMAT, 0, 0}},
        {"off-by-one-", {FLT_WRONG_FORMAT, 0, 0}},
        {"empty", {FLT_HEADER_SHORT, 0, 0}},
        {"one-byte", {FLT_HEADER_SHORT, 0, 0}},
        {"fifteen-bytes", {FLT_HEADER_SHORT, 0, 0}},
    };
    return table;
}

TEST_F(BadInput, HeadersAndRecordsThatLie) {
    size_t checked = 0;
    for (const ImageFile &f : gemimg_checks::badImages()) {
        // The longest prefix of the name decides.
        const Expected *want = nullptr;
        size_t longest = 0;
        for (const auto &[prefix, e] : expectations())
            if (f.name.rfind(prefix, 0) == 0 && prefix.size() > longest) {
                want = &e;
                longest = prefix.size();
            }
        if (!want) continue;
        ++checked;
        for (int32_t size : {1, 4096}) {
            LoadOptions options;
            options.readBufferSize = size;
            const LoadOutcome o = loadImage(dir.write("bad.img", f.bytes), options);
            EXPECT_EQ(o.infoResult, want->info) << f.name;
            if (want->info != FLT_SUCCESS) continue;
            EXPECT_EQ(o.loadResult, want->load) << f.name << ", buffer " << size;
            EXPECT_EQ(o.rows.size(), want->rows) << f.name << ", buffer " << size;
        }
    }
    EXPECT_GT(checked, 50u);
}

// A line repeat reaching past the last row stops at the last row; counts 0
// and 1 mean once.
TEST_F(BadInput, LineRepeatCounts) {
    for (const ImageFile &f : gemimg_checks::validImages()) {
        if (f.name.rfind("repeat", 0) != 0) continue;
        const LoadOutcome o = loadImage(dir.write("repeat.img", f.bytes));
        EXPECT_EQ(o.loadResult, FLT_SUCCESS) << f.name;
        ASSERT_EQ(o.rows.size(), 6u) << f.name;
        for (size_t r = 0; r < o.rows.size(); ++r) EXPECT_EQ(o.rows[r].index, static_cast<int32_t>(r));
    }
}

} // namespace
