// Scan lines coded on worker threads: an encoder hands over bands of rows in
// order, workers take them in that order as they come free and code each
// one whole (CodedLines), and the encoder puts them into its line writer in
// order again, which gives the bytes of one thread.
//
// The workers (gemimg_threads) take bands of any number of encoders, from
// one queue. An encoder's bands live in a window of slots it makes once:
// its band k in slot k % size, at most `size` of them out at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gemimg/codec.h"
#include "img/writer/image_writer.h"

namespace gemimg {

// What a worker does with a band.
struct Band {
    const ImageFormat *format = nullptr;
    CodedLines coded;
    // Where its lines come from: rows to turn into lines, lines to copy, or
    // (both null) lines the encoder filled in itself.
    const uint8_t *rows = nullptr;
    size_t stride = 0;
    const uint8_t *from = nullptr;
    uint32_t patternLength = 1;
    // Plan the lines at pattern lengths 1 and 2 and add up the sizes
    // (lines at `from`), instead of coding them.
    bool measure = false;
    uint64_t sizeOne = 0, sizeTwo = 0;
    std::atomic<bool> done{true};
    Band *next = nullptr; // in the queue
};

// Up to count workers (as many as could be started); null when there is
// no memory or none could be started.
gemimg_threads *startThreads(uint32_t count);
// Stops the workers once each has done the band it is on; frees them.
void stopThreads(gemimg_threads *threads);
uint32_t threadCount(const gemimg_threads &threads);
// The processors there are to run threads on (1 where there are no threads).
uint32_t processorCount();

// Hands the band to the workers: they take bands in the order they came.
void queueBand(gemimg_threads &threads, Band &band);
// Waits until the band is done.
void waitForBand(gemimg_threads &threads, const Band &band);

// An encoder's slots, each with room for bandRows lines of the format.
struct BandWindow {
    uint32_t size = 0;
    Band *slots = nullptr;
    void *storage = nullptr;
};

// False when there is no memory; the window is then empty.
bool makeBandWindow(BandWindow &window, const ImageFormat &format, uint32_t size, uint32_t bandRows);
void freeBandWindow(BandWindow &window);

inline Band &bandSlot(BandWindow &window, uint64_t k) { return window.slots[k % window.size]; }

} // namespace gemimg
