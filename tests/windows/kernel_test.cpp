// The kernel library on the Microsoft C run-time: translation modes as the
// run-time has them, open flags and modes, and the same counters and failure
// switches as on Linux.
#include <gtest/gtest.h>

#include <io.h>

#include "support/host.h"
#include "tavcore/tavcore.h"

using namespace windows_tests;

namespace {

// Drives the kernel's open, read, write, seek and allocation calls against real files and compares
// results, file contents and counters with fixed values. SetUp clears the counters and failure
// switches, so a test can expect exact counts whatever ran before it. TearDown then expects no
// live handle or block, which makes every test close and free what it took, those that provoke
// failures included.
class Kernel : public ::testing::Test {
protected:
    void SetUp() override { tavResetControls(); }
    void TearDown() override {
        EXPECT_EQ(tavLiveHandles(), 0) << "a handle leaked";
        EXPECT_EQ(tavLiveAllocations(), 0) << "a block leaked";
    }
    // Each test gets its own fixture object and so its own folder, which is removed after TearDown
    // has run.
    ScratchDir dir;
};

// Everything tavRead gives, read in pieces of `piece` bytes.
Bytes readAll(const std::string &file, int32_t flags, int32_t piece = 64) {
    const int32_t h = tavOpen(file.c_str(), flags, TAV_S_IREAD);
    EXPECT_GE(h, 0);
    Bytes out;
    Bytes buf(static_cast<size_t>(piece));
    // The loop ends at 0, the end of the data, and at -1, an error. A failed open therefore gives
    // empty bytes, since reading a negative handle returns -1.
    for (int32_t got; (got = tavRead(h, buf.data(), piece)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + got);
    tavClose(h);
    return out;
}

const Bytes kMixed = {'A', '\r', '\n', 'B', '\r', 'C', '\n', 0x1A, 'Z', '\r', '\n'};
// Of the 11 bytes 6 remain: the first CR LF becomes LF, the CR before C stays because no LF
// follows it, and 0x1A ends the data, so Z and the last CR LF are not seen.
const Bytes kMixedAsText = {'A', '\n', 'B', '\r', 'C', '\n'};

struct ModeCase {
    const char *name;
    int32_t flags;
    // Chooses the expected bytes: true for the bytes as they stand, false for the translated ones.
    bool binary;
};

// TAV_O_BINARY reads and writes bytes as they stand; TAV_O_TEXT, and the
// run-time's default mode when neither is given, take CR LF as LF, end reads
// at Ctrl-Z and write CR LF for LF; binary wins over text.
const ModeCase kModes[] = {
    {"binary", TAV_O_BINARY, true},
    {"text", TAV_O_TEXT, false},
    {"default", 0, false},
    {"text and binary", TAV_O_TEXT | TAV_O_BINARY, true},
};

TEST_F(Kernel, ReadsInTheTranslationModeOfTheOpen) {
    const std::string file = dir.write("mixed.bin", kMixed).string();
    for (const ModeCase &m : kModes) {
        SCOPED_TRACE(m.name);
        // Pieces of one byte split the CR LF pair between reads; it must still arrive as a single
        // LF, and the lone CR must survive.
        for (int32_t piece : {64, 1}) EXPECT_EQ(readAll(file, m.flags | TAV_O_RDONLY, piece), m.binary ? kMixed : kMixedAsText);
    }
}

TEST_F(Kernel, WritesInTheTranslationModeOfTheOpen) {
    const Bytes bytes = {'a', '\n', 'b', '\r', '\n', 0x1A, 'c'};
    // Each LF gains a CR, even one that has a CR before it, so CR LF becomes CR CR LF. 0x1A is
    // written like other bytes and does not end the output: 7 bytes become 9.
    const Bytes asText = {'a', '\r', '\n', 'b', '\r', '\r', '\n', 0x1A, 'c'};
    for (const ModeCase &m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string file = dir.path("w.bin").string();
        // The same name serves every mode, so TAV_O_TRUNC clears what the mode before wrote.
        const int32_t h = tavOpen(file.c_str(), m.flags | TAV_O_CREAT | TAV_O_TRUNC | TAV_O_WRONLY, TAV_S_IWRITE);
        ASSERT_GE(h, 0);
        // The count is of the bytes given, also where CRs were added.
        EXPECT_EQ(tavWrite(h, bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
        tavClose(h);
        EXPECT_EQ(readFile(file), m.binary ? bytes : asText);
    }
}

TEST_F(Kernel, SeeksByBytesOfTheFile) {
    const std::string file = dir.write("mixed.bin", kMixed).string();
    const int32_t h = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    ASSERT_GE(h, 0);
    // A seek returns the new offset from the start of the file, here its size, 11.
    EXPECT_EQ(tavSeek(h, 0, TAV_SEEK_END), static_cast<int32_t>(kMixed.size()));
    EXPECT_EQ(tavSeek(h, 3, TAV_SEEK_SET), 3);
    // From offset 3, two bytes on is offset 5, where kMixed holds C; the read below proves that
    // the file position moved as reported.
    EXPECT_EQ(tavSeek(h, 2, TAV_SEEK_CUR), 5);
    uint8_t c = 0;
    EXPECT_EQ(tavRead(h, &c, 1), 1);
    EXPECT_EQ(c, 'C');
    EXPECT_EQ(tavSeek(h, -1, TAV_SEEK_SET), -1);
    tavClose(h);
}

// Handles stay with the process: a child started meanwhile inherits none.
TEST_F(Kernel, HandlesAreNotInherited) {
    const std::string file = dir.write("f.bin", kMixed).string();
    for (int32_t flags : {TAV_O_BINARY | TAV_O_RDONLY, TAV_O_BINARY | TAV_O_RDWR, TAV_O_TEXT | TAV_O_WRONLY}) {
        const int32_t h = tavOpen(file.c_str(), flags, TAV_S_IWRITE);
        ASSERT_GE(h, 0);
        DWORD info = 0;
        // _get_osfhandle turns a run-time descriptor into the Windows handle beneath it, so this
        // needs tavOpen's handles to be descriptors of the C run-time that the test itself uses.
        ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(h)), &info));
        EXPECT_EQ(info & HANDLE_FLAG_INHERIT, 0u) << std::hex << flags;
        tavClose(h);
    }
}

TEST_F(Kernel, OpenFlagsAndPermissionModes) {
    const std::string file = dir.path("new.bin").string();
    // TAV_O_EXCL makes the open fail if the file exists, so these flags work once for each name:
    // the first use creates the file, the second must be refused.
    const int32_t create = TAV_O_BINARY | TAV_O_CREAT | TAV_O_EXCL | TAV_O_WRONLY;
    EXPECT_LT(tavOpen(file.c_str(), TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD), 0) << "no such file";
    int32_t h = tavOpen(file.c_str(), create, TAV_S_IWRITE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(tavWrite(h, "abc", 3), 3);
    tavClose(h);
    EXPECT_LT(tavOpen(file.c_str(), create, TAV_S_IWRITE), 0) << "TAV_O_EXCL on a file that exists";

    // Appends go to the end, truncation empties the file.
    h = tavOpen(file.c_str(), TAV_O_BINARY | TAV_O_APPEND | TAV_O_WRONLY, TAV_S_IWRITE);
    ASSERT_GE(h, 0);
    // Nothing seeks before this write; TAV_O_APPEND alone puts "de" after "abc".
    EXPECT_EQ(tavWrite(h, "de", 2), 2);
    tavClose(h);
    EXPECT_EQ(readFile(file), (Bytes{'a', 'b', 'c', 'd', 'e'}));
    h = tavOpen(file.c_str(), TAV_O_BINARY | TAV_O_TRUNC | TAV_O_RDWR, TAV_S_IWRITE);
    ASSERT_GE(h, 0);
    tavClose(h);
    // The open itself emptied the file, as nothing was written through that handle.
    EXPECT_TRUE(readFile(file).empty());

    // A read-only handle cannot write.
    h = tavOpen(file.c_str(), TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD);
    ASSERT_GE(h, 0);
    EXPECT_NE(tavWrite(h, "x", 1), 1);
    tavClose(h);

    // Without TAV_S_IWRITE a created file is read-only (which wine, run as
    // root, does not enforce on later opens), with it writable.
    const std::string locked = dir.path("locked.bin").string();
    // A new name is needed because create holds TAV_O_EXCL. The permission mode sets the attribute
    // of the new file and does not limit the handle that creates it.
    h = tavOpen(locked.c_str(), create, TAV_S_IREAD);
    ASSERT_GE(h, 0);
    EXPECT_EQ(tavWrite(h, "x", 1), 1) << "the handle that created it writes";
    tavClose(h);
    EXPECT_NE(GetFileAttributesA(locked.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(GetFileAttributesA(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // Windows refuses a plain delete of a read-only file, so the attribute is cleared before the
    // fixture removes its folder.
    SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Kernel, RefusesDirectoriesBadPathsAndBadHandles) {
    const std::string folder = dir.path("sub").string();
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_LT(tavOpen(folder.c_str(), TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD), 0);
    EXPECT_LT(tavOpen(folder.c_str(), TAV_O_BINARY | TAV_O_RDWR, TAV_S_IWRITE), 0);
    EXPECT_LT(tavOpen(nullptr, TAV_O_BINARY, TAV_S_IREAD), 0);
    // TAV_O_CREAT creates the file but not the folders missing above it.
    EXPECT_LT(tavOpen(dir.path("no/such/folder.bin").string().c_str(), TAV_O_BINARY | TAV_O_CREAT | TAV_O_WRONLY,
                      TAV_S_IWRITE),
              0);
    uint8_t buf[4];
    // -1 is what a failed open returns, so callers may pass it on. Closing such a handle must
    // leave the live count alone, or TearDown would not find 0.
    for (int32_t bad : {-1, -77}) {
        EXPECT_EQ(tavRead(bad, buf, 4), -1);
        EXPECT_EQ(tavWrite(bad, buf, 4), -1);
        EXPECT_EQ(tavSeek(bad, 0, TAV_SEEK_SET), -1);
        tavClose(bad);
    }
    const std::string file = dir.write("f.bin", kMixed).string();
    const int32_t h = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    ASSERT_GE(h, 0);
    // The handle is good here, so the refusal comes from the negative length.
    EXPECT_EQ(tavRead(h, buf, -1), -1);
    tavClose(h);
}

TEST_F(Kernel, CountsHandlesBlocksAndBytes) {
    const std::string file = dir.write("f.bin", kMixed).string();
    const int32_t a = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    const int32_t b = tavOpen(file.c_str(), TAV_O_TEXT, TAV_S_IREAD);
    EXPECT_EQ(tavLiveHandles(), 2);
    tavClose(a);
    tavClose(b);
    EXPECT_EQ(tavLiveHandles(), 0);

    void *p = tavAlloc(100);
    void *q = tavAlloc(28);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(tavLiveAllocations(), 2);
    EXPECT_EQ(tavLiveBytes(), 128);
    EXPECT_EQ(tavInLiveBlock(p, 100), 1);
    // The range must lie wholly inside one block: 100 bytes from p + 1 end one byte past the block
    // of 100.
    EXPECT_EQ(tavInLiveBlock(static_cast<uint8_t *>(p) + 1, 100), 0);
    tavFree(p);
    EXPECT_EQ(tavLiveBytes(), 28);
    // The peak stays at 100 + 28 = 128 after the first block is freed, while the live bytes drop
    // to 28.
    EXPECT_EQ(tavPeakBytes(), 128);
    tavFree(q);
    tavFree(nullptr);
    EXPECT_EQ(tavAlloc(-1), nullptr);
    // The refused tavAlloc(-1) counts as a call too: two blocks given and one refusal make 3.
    EXPECT_EQ(tavCallCount(TAV_OP_ALLOC), 3);
    EXPECT_EQ(tavCallCount(TAV_OP_OPEN), 2);
}

// tavFailNth fails exactly the nth call from now, once: a failed open gives
// -1, a failed allocation null, a failed read -1, a failed write stores half.
TEST_F(Kernel, FailsTheNthCallOnce) {
    const std::string file = dir.write("f.bin", kMixed).string();
    // Counting starts at this call, so the next open succeeds and the one after it fails.
    tavFailNth(TAV_OP_OPEN, 2);
    int32_t h = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    EXPECT_GE(h, 0);
    tavClose(h);
    EXPECT_LT(tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD), 0);
    // The failed open must not be counted as a live handle.
    EXPECT_EQ(tavLiveHandles(), 0);
    h = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    ASSERT_GE(h, 0);

    uint8_t buf[16];
    tavFailNth(TAV_OP_READ, 1);
    EXPECT_EQ(tavRead(h, buf, 4), -1);
    EXPECT_EQ(tavRead(h, buf, 4), 4) << "the switch fires once";
    tavClose(h);

    tavFailNth(TAV_OP_ALLOC, 1);
    EXPECT_EQ(tavAlloc(8), nullptr);
    void *p = tavAlloc(8);
    EXPECT_NE(p, nullptr);
    tavFree(p);

    const std::string out = dir.path("out.bin").string();
    h = tavOpen(out.c_str(), TAV_O_BINARY | TAV_O_CREAT | TAV_O_TRUNC | TAV_O_WRONLY, TAV_S_IWRITE);
    ASSERT_GE(h, 0);
    tavFailNth(TAV_OP_WRITE, 1);
    // Half of the 8 bytes are stored and the count says so; the file holds just "abcd" at the end.
    EXPECT_EQ(tavWrite(h, "abcdefgh", 8), 4);
    tavFailNth(TAV_OP_WRITE, 1);
    // Half of nothing would be 0, the same as success, so a failed empty write returns -1 instead.
    EXPECT_EQ(tavWrite(h, "", 0), -1);
    EXPECT_EQ(tavWrite(h, "", 0), 0);
    tavClose(h);
    EXPECT_EQ(readFile(out), (Bytes{'a', 'b', 'c', 'd'}));

    tavFailNth(TAV_OP_OPEN, 1);
    // The second call replaces the failure set just before it, so the open that follows goes
    // through.
    tavFailNth(TAV_OP_OPEN, 0);
    h = tavOpen(file.c_str(), TAV_O_BINARY, TAV_S_IREAD);
    EXPECT_GE(h, 0) << "0 switches the failure off";
    tavClose(h);
}

} // namespace
