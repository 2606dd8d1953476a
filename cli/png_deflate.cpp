/*
 * Compresses a picture's data, handed over in bands, into one zlib stream, on several threads
 * where that is asked for and possible. deflateBands fills a ring of slots in band order, has each
 * turned into an independent piece of raw deflate data, and emits the pieces in the same order.
 * The pieces join into a single stream because those before the last end on a sync flush; the
 * two-byte header precedes the first, and the combined Adler-32 follows the last. A slot passes
 * between caller and worker under the mutex, through the queue and its done flag.
 */
#include "cli/png_deflate.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace cli {
namespace {

// Checked before a band is compressed, this limit keeps the casts of sizes to zlib's uInt and
// uLong from truncating.
constexpr size_t kMaxBand = size_t{16} << 20;

// One band on its way through: filled by the caller, compressed by a worker
// (or the caller), emitted by the caller.
struct Slot {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> packed;
    uLong adler = 1;
    bool first = false, last = false;
    bool done = false, failed = false;
};

// Deflates slot.raw into slot.packed, the header first in the first band;
// room for the Adler-32 is kept after the last.
bool compress(const PngLibrary &z, const BandDeflate &settings, Slot &slot) {
    z_stream stream{};
    // Negative window bits give raw deflate data, with no header or checksum around each piece.
    if (z.deflateInit2_(&stream, settings.level, Z_DEFLATED, -15, 8, settings.strategy, ZLIB_VERSION,
                        static_cast<int>(sizeof stream)) != Z_OK)
        return false;
    bool ok = false;
    try {
        const size_t head = slot.first ? 2 : 0;
        // deflateBound covers a finished stream; a sync flush adds at most
        // an empty stored block.
        const size_t room = head + z.deflateBound(&stream, static_cast<uLong>(slot.raw.size())) + 16;
        // The 4 spare bytes of capacity let deflateBands append the checksum without allocating,
        // outside this try block.
        slot.packed.reserve(room + 4);
        slot.packed.resize(room);
        if (slot.first) {
            const uint16_t header = zlibHeader(settings.level, settings.strategy);
            slot.packed[0] = static_cast<uint8_t>(header >> 8);
            slot.packed[1] = static_cast<uint8_t>(header);
        }
        stream.next_in = slot.raw.data();
        stream.avail_in = static_cast<uInt>(slot.raw.size());
        stream.next_out = slot.packed.data() + head;
        stream.avail_out = static_cast<uInt>(room - head);
        const int rc = z.deflate(&stream, slot.last ? Z_FINISH : Z_SYNC_FLUSH);
        // A flush is known to be complete only if output space is left over; a full buffer could
        // hide pending bytes.
        ok = slot.last ? rc == Z_STREAM_END : rc == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
        slot.packed.resize(room - stream.avail_out);
        slot.adler = z.adler32(1, slot.raw.data(), static_cast<uInt>(slot.raw.size()));
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    z.deflateEnd(&stream);
    return ok;
}

// Workers that compress the slots queued for them.
class Workers {
public:
    Workers(const PngLibrary &z, const BandDeflate &settings) : z_(z), settings_(settings) {}
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;
    // Bands still queued are dropped, but one being compressed is finished before its thread
    // joins.
    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            queue_.clear();
        }
        work_.notify_all();
        for (auto &t : threads_) t.join();
    }

    // Starts up to n threads; how many started.
    size_t start(size_t n) {
        // Failing to start a thread is no error: those already running are kept, and with none the
        // caller compresses.
        try {
            while (threads_.size() < n) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
        return threads_.size();
    }

    void queue(Slot &slot) {
        {
            std::lock_guard lock(mutex_);
            // Slots are reused, so a flag left from an earlier band would let wait() return too
            // soon.
            slot.done = false;
            queue_.push_back(&slot);
        }
        work_.notify_one();
    }

    void wait(const Slot &slot) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&slot] { return slot.done; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Slot *slot = queue_.front();
            queue_.pop_front();
            // Compression runs unlocked, so that workers overlap; the slot is this worker's alone
            // until done is set.
            lock.unlock();
            const bool ok = compress(z_, settings_, *slot);
            lock.lock();
            slot->failed = !ok;
            slot->done = true;
            finished_.notify_all();
        }
    }

    const PngLibrary &z_;
    const BandDeflate &settings_;
    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<Slot *> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

} // namespace

uint16_t zlibHeader(int level, int strategy) {
    if (level == Z_DEFAULT_COMPRESSION) level = 6;
    const unsigned flags = strategy >= Z_HUFFMAN_ONLY || level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | flags << 6;
    // The header must be a multiple of 31. Level 6 with the default strategy gives 0x7880,
    // remainder 3, so 28 is added: 0x789C.
    header += 31 - header % 31;
    return static_cast<uint16_t>(header);
}

DeflateResult deflateBands(const PngLibrary &z, const BandDeflate &settings, size_t bands,
                           const std::function<bool(size_t, std::vector<uint8_t> &)> &fill,
                           const std::function<bool(const uint8_t *, size_t)> &emit) {
    if (bands == 0) return DeflateResult::source;
    const size_t wanted = std::min<size_t>(std::max(settings.threads, 1u), bands);
    // Two slots per worker let bands queue up while others are compressed. With 4 threads and 3
    // bands, wanted is 3 and the window 6.
    const size_t window = wanted > 1 ? 2 * wanted : 1;
    std::vector<Slot> slots;
    try {
        slots.resize(window);
    } catch (const std::bad_alloc &) {
        return DeflateResult::memory;
    }
    // Declared after the slots: the workers stop before the slots go.
    Workers workers(z, settings);
    const bool threaded = window > 1 && workers.start(window / 2) > 0;

    uLong adler = 1;
    size_t filled = 0, emitted = 0;
    while (emitted < bands) {
        // With a window of 4, bands 0 to 3 are queued first; band 4 takes slot 0 once band 0 is
        // emitted.
        if (filled < bands && filled - emitted < window) {
            Slot &slot = slots[filled % window];
            // A reused slot still holds an earlier band's bytes, so fill has to replace them, not
            // append.
            if (!fill(filled, slot.raw) || slot.raw.size() > kMaxBand) return DeflateResult::source;
            slot.first = filled == 0;
            slot.last = filled + 1 == bands;
            ++filled;
            if (threaded) {
                workers.queue(slot);
                continue;
            }
            slot.failed = !compress(z, settings, slot);
        }
        Slot &slot = slots[emitted % window];
        // Waiting for the oldest band keeps the output in order even when later ones finish first.
        if (threaded) workers.wait(slot);
        if (slot.failed) return DeflateResult::memory;
        adler = z.adler32_combine(adler, slot.adler, static_cast<z_off_t>(slot.raw.size()));
        if (slot.last)
            for (int shift = 24; shift >= 0; shift -= 8) slot.packed.push_back(static_cast<uint8_t>(adler >> shift));
        if (!emit(slot.packed.data(), slot.packed.size())) return DeflateResult::sink;
        ++emitted;
    }
    return DeflateResult::ok;
}

} // namespace cli
