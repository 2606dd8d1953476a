// The toolkit's kernel library on POSIX: file descriptors, the C allocator,
// and counters and failure switches for tests.

#include "tavcore/tavcore.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#define TAV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Controls {
    std::atomic<int64_t> calls[TAV_OP_COUNT];
    std::atomic<int64_t> failAt[TAV_OP_COUNT]; // absolute call number that fails, 0 = none
    std::atomic<int64_t> liveAllocations;
    std::atomic<int64_t> liveHandles;
    std::atomic<int64_t> liveBytes;
    std::atomic<int64_t> peakBytes;
};

Controls &controls() {
    static Controls c{};
    return c;
}

// Counts the call and tells whether it is the one set to fail.
bool callFails(TavOperation op) {
    Controls &c = controls();
    const int64_t n = c.calls[op].fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t target = n;
    return c.failAt[op].compare_exchange_strong(target, 0, std::memory_order_relaxed);
}

// Every block carries its size in front, so that tavFree can count bytes.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

// The live blocks by address, with their sizes, for tavInLiveBlock. Never
// destroyed, so that blocks freed late in the process still find it.
struct LiveBlocks {
    std::mutex lock;
    std::map<uintptr_t, int32_t> sizes;
};

LiveBlocks &liveBlocks() {
    static LiveBlocks *blocks = new LiveBlocks;
    return *blocks;
}

int openFlags(int32_t flags) {
    int out = O_CLOEXEC;
    switch (flags & 0x3) {
    case TAV_O_WRONLY: out |= O_WRONLY; break;
    case TAV_O_RDWR: out |= O_RDWR; break;
    default: out |= O_RDONLY; break;
    }
    if (flags & TAV_O_APPEND) out |= O_APPEND;
    if (flags & TAV_O_CREAT) out |= O_CREAT;
    if (flags & TAV_O_TRUNC) out |= O_TRUNC;
    if (flags & TAV_O_EXCL) out |= O_EXCL;
    return out;
}

mode_t openMode(int32_t mode) {
    return (mode & TAV_S_IWRITE) ? 0666 : 0444;
}

} // namespace

TAV_EXPORT int32_t tavOpen(const char *path, int32_t flags, int32_t mode) {
    if (callFails(TAV_OP_OPEN) || path == nullptr) return -1;
    int fd;
    do {
        fd = ::open(path, openFlags(flags), openMode(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    controls().liveHandles.fetch_add(1, std::memory_order_relaxed);
    return fd;
}

TAV_EXPORT void tavClose(int32_t handle) {
    if (handle < 0) return;
    if (::close(handle) == 0 || errno == EINTR)
        controls().liveHandles.fetch_sub(1, std::memory_order_relaxed);
}

TAV_EXPORT int32_t tavSeek(int32_t handle, int32_t offset, int32_t origin) {
    const int whence = origin == TAV_SEEK_CUR ? SEEK_CUR : origin == TAV_SEEK_END ? SEEK_END : SEEK_SET;
    const off_t at = ::lseek(handle, offset, whence);
    return at < 0 || at > INT32_MAX ? -1 : static_cast<int32_t>(at);
}

TAV_EXPORT int32_t tavRead(int32_t handle, void *buf, int32_t count) {
    if (callFails(TAV_OP_READ) || count < 0) return -1;
    ssize_t got;
    do {
        got = ::read(handle, buf, static_cast<size_t>(count));
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

TAV_EXPORT int32_t tavWrite(int32_t handle, const void *buf, int32_t count) {
    if (count < 0) return -1;
    size_t want = static_cast<size_t>(count);
    if (callFails(TAV_OP_WRITE)) {
        if (count == 0) return -1;
        want /= 2;
    }
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < want) {
        const ssize_t put = ::write(handle, p + done, want - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<int32_t>(done);
}

TAV_EXPORT void *tavAlloc(int32_t size) {
    if (callFails(TAV_OP_ALLOC) || size < 0) return nullptr;
    auto *raw = static_cast<unsigned char *>(std::malloc(kBlockHeader + static_cast<size_t>(size)));
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    {
        LiveBlocks &blocks = liveBlocks();
        const std::lock_guard<std::mutex> hold(blocks.lock);
        blocks.sizes[reinterpret_cast<uintptr_t>(raw + kBlockHeader)] = size;
    }
    Controls &c = controls();
    c.liveAllocations.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = c.liveBytes.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t peak = c.peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !c.peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return raw + kBlockHeader;
}

TAV_EXPORT void tavFree(void *block) {
    if (block == nullptr) return;
    auto *raw = static_cast<unsigned char *>(block) - kBlockHeader;
    int32_t size;
    std::memcpy(&size, raw, sizeof size);
    {
        LiveBlocks &blocks = liveBlocks();
        const std::lock_guard<std::mutex> hold(blocks.lock);
        blocks.sizes.erase(reinterpret_cast<uintptr_t>(block));
    }
    Controls &c = controls();
    c.liveAllocations.fetch_sub(1, std::memory_order_relaxed);
    c.liveBytes.fetch_sub(size, std::memory_order_relaxed);
    std::free(raw);
}

TAV_EXPORT void tavSetPalette(BitmapRecord *bitmap, const PaletteEntry *entries, int32_t count) {
    if (bitmap == nullptr || entries == nullptr || count <= 0) return;
    const int32_t n = count > 256 ? 256 : count;
    std::memcpy(bitmap->palette, entries, static_cast<size_t>(n) * sizeof(PaletteEntry));
}

TAV_EXPORT void tavFailNth(TavOperation op, int64_t n) {
    if (op < 0 || op >= TAV_OP_COUNT) return;
    Controls &c = controls();
    c.failAt[op].store(n > 0 ? c.calls[op].load(std::memory_order_relaxed) + n : 0,
                       std::memory_order_relaxed);
}

TAV_EXPORT int64_t tavCallCount(TavOperation op) {
    if (op < 0 || op >= TAV_OP_COUNT) return 0;
    return controls().calls[op].load(std::memory_order_relaxed);
}

TAV_EXPORT void tavResetControls(void) {
    Controls &c = controls();
    for (int op = 0; op < TAV_OP_COUNT; ++op) {
        c.failAt[op].store(0, std::memory_order_relaxed);
        c.calls[op].store(0, std::memory_order_relaxed);
    }
    c.peakBytes.store(c.liveBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

TAV_EXPORT int64_t tavLiveAllocations(void) { return controls().liveAllocations.load(); }
TAV_EXPORT int64_t tavLiveHandles(void) { return controls().liveHandles.load(); }
TAV_EXPORT int64_t tavLiveBytes(void) { return controls().liveBytes.load(); }
TAV_EXPORT int64_t tavPeakBytes(void) { return controls().peakBytes.load(); }

TAV_EXPORT int32_t tavInLiveBlock(const void *p, int64_t size) {
    if (p == nullptr || size < 0) return 0;
    const auto at = reinterpret_cast<uintptr_t>(p);
    LiveBlocks &blocks = liveBlocks();
    const std::lock_guard<std::mutex> hold(blocks.lock);
    auto it = blocks.sizes.upper_bound(at);
    if (it == blocks.sizes.begin()) return 0;
    --it;
    const uintptr_t offset = at - it->first;
    return offset <= static_cast<uintptr_t>(it->second) &&
                   static_cast<uint64_t>(size) <= static_cast<uint64_t>(it->second) - offset
               ? 1
               : 0;
}
