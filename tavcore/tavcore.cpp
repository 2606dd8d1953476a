// The toolkit's kernel library: the C allocator, palettes, and counters and
// failure switches for tests. The file operations are the platform's:
// files_posix.cpp, files_windows.cpp.

#include "tavcore/tavcore.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// Nothing here needs the C++ run-time library: atomics, malloc and a lock
// of one atomic flag, so that loading the kernel library (and a filter over
// it) does not load libstdc++.

namespace {

struct Controls {
    std::atomic<int64_t> calls[TAV_OP_COUNT];
    std::atomic<int64_t> failAt[TAV_OP_COUNT]; // absolute call number that fails, 0 = none
    std::atomic<int64_t> liveAllocations;
    std::atomic<int64_t> liveHandles;
    std::atomic<int64_t> liveBytes;
    std::atomic<int64_t> peakBytes;
};

// Zero-initialised at load time: no guard, no constructor.
Controls gControls;

Controls &controls() { return gControls; }

// Every block carries a header in front: its size, for the byte counts, and
// its links in the list of live blocks, for tavInLiveBlock.
struct BlockHeader {
    BlockHeader *prev;
    BlockHeader *next;
    int32_t size;
};
constexpr size_t kBlockHeader = (sizeof(BlockHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                alignof(std::max_align_t);

// The live blocks, newest first, under a spin lock: holding it is a few
// pointer moves, or one walk of the (short) list.
struct LiveBlocks {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    BlockHeader *first = nullptr;
};

LiveBlocks gLiveBlocks;

struct Hold {
    LiveBlocks &blocks;
    explicit Hold(LiveBlocks &b) : blocks(b) {
        while (blocks.lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Hold() { blocks.lock.clear(std::memory_order_release); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
};

} // namespace

namespace tavcore {

bool callFails(TavOperation op) {
    Controls &c = controls();
    const int64_t n = c.calls[op].fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t target = n;
    return c.failAt[op].compare_exchange_strong(target, 0, std::memory_order_relaxed);
}

void countHandle(int delta) { controls().liveHandles.fetch_add(delta, std::memory_order_relaxed); }

} // namespace tavcore

TAV_EXPORT void *tavAlloc(int32_t size) {
    if (tavcore::callFails(TAV_OP_ALLOC) || size < 0) return nullptr;
    auto *raw = static_cast<unsigned char *>(std::malloc(kBlockHeader + static_cast<size_t>(size)));
    if (raw == nullptr) return nullptr;
    auto *header = reinterpret_cast<BlockHeader *>(raw);
    header->size = size;
    header->prev = nullptr;
    {
        const Hold hold(gLiveBlocks);
        header->next = gLiveBlocks.first;
        if (header->next != nullptr) header->next->prev = header;
        gLiveBlocks.first = header;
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
    auto *header = reinterpret_cast<BlockHeader *>(raw);
    const int32_t size = header->size;
    {
        const Hold hold(gLiveBlocks);
        if (header->prev != nullptr) header->prev->next = header->next;
        else gLiveBlocks.first = header->next;
        if (header->next != nullptr) header->next->prev = header->prev;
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
    const Hold hold(gLiveBlocks);
    for (const BlockHeader *b = gLiveBlocks.first; b != nullptr; b = b->next) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(b) + kBlockHeader;
        if (at < start) continue;
        const uintptr_t offset = at - start;
        if (offset <= static_cast<uintptr_t>(b->size) &&
            static_cast<uint64_t>(size) <= static_cast<uint64_t>(b->size) - offset)
            return 1;
    }
    return 0;
}
