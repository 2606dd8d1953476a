#include "cli/png_deflate.h"

#include <condition_variable>
#include <algorithm>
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
    std::vector<uint8_t> above; // the row before the band's first, without its filter byte (rows only)
    std::vector<uint8_t> up;    // raw with every row through the Up filter
    std::vector<uint8_t> packed, other;
    uLong adler = 1;
    bool first = false, last = false;
    bool done = false, failed = false;
};

// The rows of `raw` (lines of `line` bytes, filter byte first) through
// PNG's Up filter into `out`: each byte less the one above it.
void upFilter(const std::vector<uint8_t> &raw, const std::vector<uint8_t> &above, size_t line,
              std::vector<uint8_t> &out) {
    out.resize(raw.size());
    const uint8_t *prior = above.data();
    for (size_t at = 0; at < raw.size(); at += line) {
        out[at] = PNG_FILTER_VALUE_UP;
        const uint8_t *row = &raw[at + 1];
        uint8_t *to = &out[at + 1];
        for (size_t i = 0; i + 1 < line; ++i) to[i] = static_cast<uint8_t>(row[i] - prior[i]);
        prior = row;
    }
}

// Deflates `bytes` as one band into `packed`, the header first in the first
// band; room for the Adler-32 is kept after the last.
bool deflateBand(const PngLibrary &z, Deflater &deflater, const BandSetting &setting, uint16_t header, bool first,
                 bool last, const std::vector<uint8_t> &bytes, std::vector<uint8_t> &packed) {
    z_stream *stream = deflater.start(setting.level, setting.strategy);
    if (stream == nullptr) return false;
    const size_t head = first ? 2 : 0;
    // deflateBound covers a finished stream; a sync flush adds at most an
    // empty stored block.
    const size_t room = head + z.deflateBound(stream, static_cast<uLong>(bytes.size())) + 16;
    packed.reserve(room + 4);
    packed.resize(room);
    if (first) {
        packed[0] = static_cast<uint8_t>(header >> 8);
        packed[1] = static_cast<uint8_t>(header);
    }
    stream->next_in = const_cast<uint8_t *>(bytes.data());
    stream->avail_in = static_cast<uInt>(bytes.size());
    stream->next_out = packed.data() + head;
    stream->avail_out = static_cast<uInt>(room - head);
    const int rc = z.deflate(stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = last ? rc == Z_STREAM_END : rc == Z_OK && stream->avail_in == 0 && stream->avail_out > 0;
    packed.resize(room - stream->avail_out);
    return ok;
}

// Compresses slot.raw into slot.packed as the settings say, the band's rows
// filtered when that is chosen (slot.raw then holds them filtered).
bool compress(const PngLibrary &z, const BandDeflate &settings, Slot &slot, Deflater &deflater) {
    const uint16_t header = settings.choice == BandChoice::fixed ? zlibHeader(settings.level, settings.strategy)
                                                                  : zlibHeader(settings.level, Z_DEFAULT_STRATEGY);
    const bool rows = settings.line > 1;
    try {
        bool ok = false;
        if (settings.choice == BandChoice::fixed || !rows) {
            const BandSetting fixed{settings.level, settings.strategy, false};
            const BandSetting chosen = settings.choice == BandChoice::content
                                           ? bandSetting(deflater, slot.raw, slot.above, 0, settings.level, slot.up)
                                           : fixed;
            ok = deflateBand(z, deflater, chosen, header, slot.first, slot.last, slot.raw, slot.packed);
        } else if (settings.choice == BandChoice::content) {
            const BandSetting chosen = bandSetting(deflater, slot.raw, slot.above, settings.line, settings.level, slot.up);
            if (chosen.up) {
                upFilter(slot.raw, slot.above, settings.line, slot.up);
                slot.raw.swap(slot.up);
            }
            ok = deflateBand(z, deflater, chosen, header, slot.first, slot.last, slot.raw, slot.packed);
        } else {
            // Both ways at the settings' level, the smaller kept (unfiltered
            // when they are the same size).
            const BandSetting plain{settings.level, settings.strategy, false};
            ok = deflateBand(z, deflater, plain, header, slot.first, slot.last, slot.raw, slot.packed);
            upFilter(slot.raw, slot.above, settings.line, slot.up);
            ok = ok && deflateBand(z, deflater, plain, header, slot.first, slot.last, slot.up, slot.other);
            bool up = false;
            if (ok && slot.other.size() < slot.packed.size()) {
                slot.packed.swap(slot.other);
                up = true;
            }
            // The smallest level also tries every way the default may choose
            // (runs, which beat zlib's matching on some pictures, level 6,
            // stored), both ways: no band of it is larger than the default's.
            if (settings.level == 9) {
                const BandSetting others[] = {{6, Z_RLE, true},  {6, Z_RLE, false}, {6, Z_DEFAULT_STRATEGY, true},
                                              {6, Z_DEFAULT_STRATEGY, false}, {0, Z_DEFAULT_STRATEGY, false}};
                for (const BandSetting &other : others) {
                    if (!ok) break;
                    ok = deflateBand(z, deflater, other, header, slot.first, slot.last, other.up ? slot.up : slot.raw,
                                     slot.other);
                    if (ok && slot.other.size() < slot.packed.size()) {
                        slot.packed.swap(slot.other);
                        up = other.up;
                    }
                }
            }
            if (up) slot.raw.swap(slot.up);
        }
        slot.adler = z.adler32(1, slot.raw.data(), static_cast<uInt>(slot.raw.size()));
        return ok;
    } catch (const std::bad_alloc &) {
        return false;
    }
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
        Deflater deflater(z_);
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Slot *slot = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const bool ok = compress(z_, settings_, *slot, deflater);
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

z_stream *Deflater::start(int level, int strategy) {
    if (!ready_) {
        if (z_.deflateInit2_(&stream_, level, Z_DEFLATED, -15, 8, strategy, ZLIB_VERSION,
                             static_cast<int>(sizeof stream_)) != Z_OK)
            return nullptr;
        ready_ = true;
        return &stream_;
    }
    // Just reset, a stream has taken no input: the new settings need no
    // flush of what went before.
    if (z_.deflateReset(&stream_) != Z_OK || z_.deflateParams(&stream_, level, strategy) != Z_OK) return nullptr;
    return &stream_;
}

namespace {

// The size of `bytes` deflated at a level and strategy on its own.
size_t trialSize(Deflater &deflater, const uint8_t *bytes, size_t size, int level, int strategy) {
    constexpr size_t kRoom = kTrialBytes + kTrialBytes / 8 + 64;
    z_stream *stream = deflater.start(level, strategy);
    if (stream == nullptr) return SIZE_MAX;
    uint8_t out[kRoom];
    stream->next_in = const_cast<uint8_t *>(bytes);
    stream->avail_in = static_cast<uInt>(size);
    stream->next_out = out;
    stream->avail_out = static_cast<uInt>(sizeof out);
    if (deflater.library().deflate(stream, Z_FINISH) != Z_STREAM_END) return SIZE_MAX;
    return sizeof out - stream->avail_out;
}

} // namespace

BandSetting bandSetting(Deflater &deflater, const std::vector<uint8_t> &raw, const std::vector<uint8_t> &above,
                        size_t line, int level, std::vector<uint8_t> &scratch) {
    const BandSetting plain{level, Z_DEFAULT_STRATEGY, false};
    if (raw.size() < 2 * kTrialBytes) return plain;
    // The trial: whole rows from the middle of the band, about 16 KiB.
    const size_t unit = line > 1 ? line : 1;
    const size_t count = std::max<size_t>(1, kTrialBytes / unit) * unit;
    const size_t at = (raw.size() - count) / 2 / unit * unit;
    const uint8_t *bytes = raw.data() + at;
    const size_t lz = trialSize(deflater, bytes, count, 1, Z_DEFAULT_STRATEGY);
    const size_t runs = trialSize(deflater, bytes, count, 6, Z_RLE);
    size_t upRuns = SIZE_MAX;
    if (line > 1) {
        // The same rows through the Up filter (the row above the first one
        // is in the band, or `above`), as runs.
        scratch.resize(count);
        const uint8_t *prior = at == 0 ? above.data() : bytes - line + 1;
        for (size_t r = 0; r < count; r += line) {
            scratch[r] = PNG_FILTER_VALUE_UP;
            for (size_t i = 1; i < line; ++i) scratch[r + i] = static_cast<uint8_t>(bytes[r + i] - prior[i - 1]);
            prior = bytes + r + 1;
        }
        upRuns = trialSize(deflater, scratch.data(), count, 6, Z_RLE);
    }
    const size_t best = std::min({lz, runs, upRuns});
    if (best == SIZE_MAX) return plain;
    // Under 3 per cent saved any way (noise): stored as it is.
    if (best * 100 >= count * 97) return {0, Z_DEFAULT_STRATEGY, false};
    // Rows like the ones above them (letters, drawings, blank paper): their
    // differences are runs, which zlib's run-length strategy finds fastest.
    if (upRuns == best) return {6, Z_RLE, true};
    // Runs as small as what matching finds (dithering, where there are few
    // repeats to match): runs, at a fraction of the time.
    if (runs == best) return {6, Z_RLE, false};
    return plain;
}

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
    const size_t window = wanted > 1 ? 2 * wanted : 1;
    std::vector<Slot> slots;
    try {
        slots.resize(window);
    } catch (const std::bad_alloc &) {
        return DeflateResult::memory;
    }
    // Declared after the slots: the workers stop before the slots go.
    Deflater deflater(z);
    Workers workers(z, settings);
    const bool threaded = window > 1 && workers.start(window / 2) > 0;

    // The last row filled, the one above the next band's first (rows only;
    // zeros above the picture's first row).
    std::vector<uint8_t> lastRow;
    try {
        if (settings.line > 1) lastRow.assign(settings.line - 1, 0);
    } catch (const std::bad_alloc &) {
        return DeflateResult::memory;
    }

    uLong adler = 1;
    size_t filled = 0, emitted = 0;
    while (emitted < bands) {
        if (filled < bands && filled - emitted < window) {
            Slot &slot = slots[filled % window];
            if (!fill(filled, slot.raw) || slot.raw.size() > kMaxBand) return DeflateResult::source;
            if (settings.line > 1) {
                if (slot.raw.empty() || slot.raw.size() % settings.line != 0) return DeflateResult::source;
                try {
                    slot.above = lastRow;
                } catch (const std::bad_alloc &) {
                    return DeflateResult::memory;
                }
                std::copy(slot.raw.end() - static_cast<std::ptrdiff_t>(settings.line - 1), slot.raw.end(), lastRow.begin());
            }
            slot.first = filled == 0;
            slot.last = filled + 1 == bands;
            ++filled;
            if (threaded) {
                workers.queue(slot);
                continue;
            }
            slot.failed = !compress(z, settings, slot, deflater);
        }
        Slot &slot = slots[emitted % window];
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
