#include "encode_bands.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Where the build has no threads (WebAssembly without them) or no
// exceptions to report a thread that could not start, there are none.
#if defined(__cpp_exceptions) && !(defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__))
#define GEMIMG_WORKER_THREADS 1
#else
#define GEMIMG_WORKER_THREADS 0
#endif

#if GEMIMG_WORKER_THREADS
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if GEMIMG_WORKER_THREADS

// Waking a thread that sleeps costs more than a band of a few lines, and
// a lock that puts its waiters to sleep wakes them one by one: the queue is
// kept under a spin lock (taking or putting a band is a few stores), and
// workers look out for bands, and encoders for their bands to be done, for
// a while (kSpins pauses, several hundred microseconds) before they sleep.
struct gemimg_threads {
    std::atomic<bool> busy{false}; // the queue's lock
    gemimg::Band *first = nullptr, *last = nullptr;
    std::atomic<uint32_t> queued{0}; // bands in the queue
    std::atomic<bool> stop{false};
    std::mutex mutex; // for sleeping
    std::condition_variable work, finished;
    std::atomic<uint32_t> sleepingWorkers{0}, sleepingWaiters{0};
    std::thread *threads = nullptr;
    uint32_t started = 0;
};

namespace gemimg {
namespace {

constexpr int kSpins = 32768;

inline void pause() {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

// A band's lines, then what is asked of them.
void doBand(Band &b) {
    CodedLines &c = b.coded;
    const size_t lineBytes = c.layout.lineBytes();
    if (b.measure) {
        b.sizeOne = b.sizeTwo = 0;
        for (uint32_t i = 0; i < c.count; ++i) {
            const uint8_t *line = b.from + i * lineBytes;
            b.sizeOne += planLine(line, c.layout, 1, c.plan);
            b.sizeTwo += planLine(line, c.layout, 2, c.plan);
        }
        return;
    }
    if (b.rows != nullptr) {
        for (uint32_t i = 0; i < c.count; ++i) rowToLine(b.rows + i * b.stride, *b.format, codedLine(c, i));
    } else if (b.from != nullptr) {
        std::memcpy(c.lines, b.from, c.count * lineBytes);
    }
    codeLines(c, b.patternLength);
}

void lockQueue(gemimg_threads &t) {
    while (t.busy.exchange(true, std::memory_order_acquire))
        while (t.busy.load(std::memory_order_relaxed)) pause();
}

void unlockQueue(gemimg_threads &t) { t.busy.store(false, std::memory_order_release); }

// Wakes up to n workers that sleep.
void wakeWorkers(gemimg_threads &t, uint32_t n) {
    if (t.sleepingWorkers.load() == 0) return;
    std::lock_guard lock(t.mutex);
    for (uint32_t i = 0; i < n; ++i) t.work.notify_one();
}

// The first band of the queue, taken off it; null when there is none.
// Bands left for workers asleep wake two of them from here, not from the
// encoder, which wakes one at most; each of those wakes two more.
Band *takeBand(gemimg_threads &t) {
    if (t.queued.load(std::memory_order_relaxed) == 0) return nullptr;
    lockQueue(t);
    Band *b = t.first;
    if (b != nullptr) {
        t.first = b->next;
        if (t.first == nullptr) t.last = nullptr;
        t.queued.fetch_sub(1);
    }
    unlockQueue(t);
    if (b != nullptr && t.queued.load() > 0) wakeWorkers(t, 2);
    return b;
}

void doAndFinish(gemimg_threads &t, Band &b) {
    doBand(b);
    b.done.store(true);
    // Encoders sharing the threads each wait for bands of their own.
    if (t.sleepingWaiters.load() > 0) {
        std::lock_guard lock(t.mutex);
        t.finished.notify_all();
    }
}

void work(gemimg_threads &t) {
    for (;;) {
        Band *b = nullptr;
        for (int i = 0; i < kSpins && b == nullptr && !t.stop.load(std::memory_order_relaxed); ++i)
            if ((b = takeBand(t)) == nullptr) pause();
        if (b != nullptr) {
            doAndFinish(t, *b);
            continue;
        }
        std::unique_lock lock(t.mutex);
        t.sleepingWorkers.fetch_add(1);
        while (!t.stop.load() && t.queued.load() == 0) t.work.wait(lock);
        t.sleepingWorkers.fetch_sub(1);
        if (t.stop.load()) return;
    }
}

} // namespace

gemimg_threads *startThreads(uint32_t count) {
    auto *t = static_cast<gemimg_threads *>(std::malloc(sizeof(gemimg_threads)));
    if (t == nullptr) return nullptr;
    new (t) gemimg_threads;
    t->threads = static_cast<std::thread *>(std::malloc(count * sizeof(std::thread)));
    if (t->threads != nullptr) {
        try {
            while (t->started < count) {
                new (t->threads + t->started) std::thread(work, std::ref(*t));
                ++t->started;
            }
        } catch (...) {
            // Go on with the ones there are.
        }
    }
    if (t->started == 0 && count > 0) {
        stopThreads(t);
        return nullptr;
    }
    return t;
}

void stopThreads(gemimg_threads *t) {
    if (t == nullptr) return;
    {
        std::lock_guard lock(t->mutex);
        t->stop.store(true);
    }
    t->work.notify_all();
    for (uint32_t i = 0; i < t->started; ++i) {
        t->threads[i].join();
        t->threads[i].~thread();
    }
    std::free(t->threads);
    t->~gemimg_threads();
    std::free(t);
}

uint32_t threadCount(const gemimg_threads &t) { return t.started; }

uint32_t processorCount() { return std::max(1u, std::thread::hardware_concurrency()); }

void queueBand(gemimg_threads &t, Band &band) {
    band.done.store(false, std::memory_order_relaxed);
    band.next = nullptr;
    lockQueue(t);
    if (t.last != nullptr) t.last->next = &band;
    else t.first = &band;
    t.last = &band;
    t.queued.fetch_add(1);
    unlockQueue(t);
    wakeWorkers(t, 1);
}

void waitForBand(gemimg_threads &t, const Band &band) {
    // The waiting thread does bands of the queue meanwhile: it is one of
    // the threads that code, not one more that spins beside them.
    for (;;) {
        for (int i = 0; i < kSpins; ++i) {
            if (band.done.load(std::memory_order_acquire)) return;
            if (Band *other = takeBand(t)) {
                doAndFinish(t, *other);
                i = 0;
            } else {
                pause();
            }
        }
        std::unique_lock lock(t.mutex);
        t.sleepingWaiters.fetch_add(1);
        while (!band.done.load() && t.queued.load() == 0) t.finished.wait(lock);
        t.sleepingWaiters.fetch_sub(1);
        if (band.done.load()) return;
    }
}

#else

// No workers: encoders code on their calling thread.
struct gemimg_threads {};

namespace gemimg {

gemimg_threads *startThreads(uint32_t count) {
    if (count > 0) return nullptr;
    void *t = std::malloc(sizeof(gemimg_threads));
    return t != nullptr ? new (t) gemimg_threads : nullptr;
}

void stopThreads(gemimg_threads *t) { std::free(t); }
uint32_t threadCount(const gemimg_threads &) { return 0; }
uint32_t processorCount() { return 1; }
void queueBand(gemimg_threads &, Band &) {}
void waitForBand(gemimg_threads &, const Band &) {}

#endif

bool makeBandWindow(BandWindow &w, const ImageFormat &format, uint32_t size, uint32_t bandRows) {
    const size_t each = (codedLinesWorkBytes(format, bandRows) + 15) / 16 * 16;
    w.slots = static_cast<Band *>(std::malloc(size * sizeof(Band)));
    w.storage = std::malloc(size * each);
    if (w.slots == nullptr || w.storage == nullptr) {
        freeBandWindow(w);
        return false;
    }
    w.size = size;
    for (uint32_t i = 0; i < size; ++i) {
        new (w.slots + i) Band;
        w.slots[i].format = &format;
        w.slots[i].coded = makeCodedLines(format, bandRows, static_cast<uint8_t *>(w.storage) + i * each);
    }
    return true;
}

void freeBandWindow(BandWindow &w) {
    std::free(w.slots);
    std::free(w.storage);
    w = BandWindow{};
}

} // namespace gemimg
