// Speed of colour encoding: gemimg_encode_image on pictures of every depth
// it writes and the scan-line planner alone, each next to a memcpy of the
// same bytes of rows; and the streaming encoder on A4 pages at 300 dpi
// (encoder/<planes>-planes-<page>, beside memcpy/<planes>-planes-<page>),
// which bench/compare-colour reads.

#include "colour_bench.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "gemimg/codec.h"
#include "img/writer/image_writer.h"
#include "pages.h"

namespace bench {
namespace {

// A picture as the encoder takes it: packed rows and a palette.
struct Packed {
    // Ends up in the registered benchmark names, so a script that picks results by name depends on
    // it.
    std::string name;
    uint32_t width = 0, height = 0, bits = 0;
    Bytes rows;
    size_t stride = 0;
    std::vector<gemimg::Rgb> palette;

    // The size of the whole picture, not of one row. Throughput is counted in these bytes for
    // encoder, planner and memcpy alike, which makes their figures comparable.
    size_t rowBytes() const { return rows.size(); }
};

// Packs one index per byte into rows with the first pixel in the high bits. It needs 1, 2, 4 or 8
// planes, so that no pixel crosses a byte, and indexes below 1 << planes, or a pixel would spill
// into its neighbour.
Packed pack(const std::string &name, const Picture &p) {
    Packed out{name, p.width, p.height, p.planes, {}, (size_t{p.width} * p.planes + 7) / 8, {}};
    // The rows must start as zeros because the loop ORs pixels into them.
    out.rows.assign(out.stride * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t *row = out.rows.data() + y * out.stride;
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint32_t v = p.pixels[size_t{y} * p.width + x];
            // At 4 planes pixel 3 starts at bit 12: byte 1, shifted by 8 - 4 - 4 = 0, the low
            // half. Pixel 2 starts at bit 8 and is shifted by 4 into the high half.
            const size_t bit = size_t{x} * p.planes;
            row[bit / 8] |= static_cast<uint8_t>(v << (8 - p.planes - bit % 8));
        }
    }
    // One made-up colour for each possible index. The red value wraps at 256, so entry 7 is (3,
    // 248, 7).
    for (uint32_t i = 0; i < (1u << p.planes); ++i)
        out.palette.push_back({static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i)});
    return out;
}

// The bitmap is already packed at one bit a pixel, so its bits are taken over with their stride
// and no palette is given.
Packed textPage1() {
    const Bitmap b = textPage(kPageWidth, kPageHeight);
    return Packed{"document-1-plane", b.width, b.height, 1, b.bits, b.stride(), {}};
}

// A photograph in true colour: smooth shading in three channels with grain.
Packed photo24(uint32_t width, uint32_t height) {
    // A fixed seed keeps the grain, and with it the encoded size, the same from run to run.
    std::mt19937 rng(5);
    Packed p{"photo-24-planes", width, height, 24, Bytes(size_t{width} * height * 3), size_t{width} * 3, {}};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *px = p.rows.data() + y * p.stride + x * 3;
            for (int c = 0; c < 3; ++c) {
                // Each channel has its own phase and wavelength, so the three are not copies of
                // one another. Values stay within 128 ± 84, grain included, which leaves the clamp
                // below nothing to cut.
                const double v = 128 + 80 * std::sin((x + 40.0 * c) / (90.0 + 10 * c)) * std::cos(y / 70.0) +
                                 static_cast<int>(rng() % 9) - 4;
                px[c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return p;
}

// A drawing in true colour: the 16-colour drawing in 16 colours of 24 bits.
Packed drawingRgb(const Picture &d) {
    Packed p{"drawing-24-planes", d.width, d.height, 24, Bytes(size_t{d.width} * d.height * 3), size_t{d.width} * 3, {}};
    for (size_t i = 0; i < size_t{d.width} * d.height; ++i) {
        // Indexes run from 0 to 15, so the three products fit a byte without wrapping: index 15
        // becomes (240, 120, 82).
        const uint8_t v = d.pixels[i];
        p.rows[3 * i] = static_cast<uint8_t>(v * 16);
        p.rows[3 * i + 1] = static_cast<uint8_t>(255 - v * 9);
        p.rows[3 * i + 2] = static_cast<uint8_t>(v * 5 + 7);
    }
    return p;
}

// Built on the first call and kept until the program ends. Benchmarks carry an index into this
// list, so its order must not change between registration and running. One drawing feeds both the
// 4-plane and the 24-plane entry.
const std::vector<Packed> &pictures() {
    static const std::vector<Packed> all = [] {
        const Picture drawing = drawing16(1024, 768);
        std::vector<Packed> v;
        v.push_back(textPage1());
        v.push_back(pack("drawing-4-planes", drawing));
        v.push_back(pack("photo-8-planes", photo256(1024, 768)));
        v.push_back(drawingRgb(drawing));
        v.push_back(photo24(1024, 768));
        return v;
    }();
    return all;
}

// The result borrows p.rows, so p must outlive it; the callers pass pictures held in static lists.
// An empty palette leaves palette_size at 0.
gemimg_image imageOf(const Packed &p) {
    gemimg_image im{};
    im.width = p.width;
    im.height = p.height;
    im.bits_per_pixel = p.bits;
    im.palette_size = static_cast<uint32_t>(p.palette.size());
    for (size_t i = 0; i < p.palette.size(); ++i) {
        im.palette[i][0] = p.palette[i].r;
        im.palette[i][1] = p.palette[i].g;
        im.palette[i][2] = p.palette[i].b;
    }
    im.rows = p.rows.data();
    im.stride = p.stride;
    im.x_dpi = im.y_dpi = 300;
    return im;
}

// The encoder's output callback: it adds up the lengths in the size_t behind user and drops the
// data, so no disk or copy enters the timing.
int countBytes(void *user, const void *, size_t length) {
    *static_cast<size_t *>(user) += length;
    return 0;
}

void encodeImageBench(benchmark::State &state, size_t which) {
    const Packed &p = pictures()[which];
    const gemimg_image im = imageOf(p);
    size_t fileBytes = 0;
    for (auto _ : state) {
        // Reset for each pass, so that the counters describe one file and not the sum of all
        // passes.
        fileBytes = 0;
        if (gemimg_encode_image(&im, nullptr, countBytes, &fileBytes) != GEMIMG_OK) {
            state.SkipWithError("gemimg_encode_image failed");
            return;
        }
    }
    // Speed is given in bytes of rows going in, not in bytes of file coming out.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.rowBytes()));
    state.counters["file_bytes"] = static_cast<double>(fileBytes);
    state.counters["ratio"] = static_cast<double>(p.rowBytes()) / static_cast<double>(fileBytes);
}

// The planner and record writer alone, at pattern length 1, on lines
// already split into planes.
bool discard(void *, const uint8_t *, int32_t) { return true; }

void planLinesBench(benchmark::State &state, size_t which) {
    const Packed &p = pictures()[which];
    gemimg::ImageFormat f;
    f.width = p.width;
    f.height = p.height;
    f.planes = p.bits;
    // 24-bit pictures are planned with kTrueColourPatternLength, the other depths with 1. The
    // layout and both calls in the loop must use this same value.
    f.patternLength = p.bits == 24 ? gemimg::kTrueColourPatternLength : 1;
    const gemimg::LineLayout layout = gemimg::lineLayoutFor(f);
    // The split into planes is done here, ahead of the timed loop, so the result covers planning
    // and writing alone.
    Bytes lines(layout.lineBytes() * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        gemimg::rowToLine(p.rows.data() + y * p.stride, f, lines.data() + y * layout.lineBytes());
    // The size is in bytes but the storage in 32-bit words, hence the division; the extra word
    // covers a remainder. 10 bytes give 3 words.
    std::vector<uint32_t> work(gemimg::planWorkBytes(layout) / 4 + 1);
    gemimg::LinePlan plan = gemimg::makeLinePlan(layout, work.data());
    Bytes buffer(65536);
    for (auto _ : state) {
        gemimg::ByteSink sink = gemimg::makeByteSink(buffer.data(), static_cast<int32_t>(buffer.size()), discard, nullptr);
        for (uint32_t y = 0; y < p.height; ++y) {
            const uint8_t *line = lines.data() + y * layout.lineBytes();
            // One plan is reused for each line: planLine fills it and putLine reads it, so the two
            // calls must stay together and in this order.
            gemimg::planLine(line, layout, f.patternLength, plan);
            gemimg::putLine(line, layout, f.patternLength, plan, sink);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.rowBytes()));
}

void memcpyRowsBench(benchmark::State &state, size_t which) {
    const size_t n = pictures()[which].rowBytes();
    Bytes from(n, 0x5A), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        // Together with ClobberMemory this keeps the compiler from dropping a copy whose result
        // nobody reads.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The A4 pages at 300 dpi the streaming encoder is timed on: text, a
// dithered photograph and noise at 4 and 8 planes, a photograph at 24.
constexpr uint32_t kA4Width = 2480, kA4Height = 3508;

// Holds about 65 MB of rows once built: 4.3 MB for a page at 4 planes, 8.7 MB at 8 and 26 MB at
// 24.
const std::vector<Packed> &a4Pages() {
    static const std::vector<Packed> all = [] {
        std::vector<Packed> v;
        for (const uint32_t planes : {4u, 8u}) {
            const std::string depth = std::to_string(planes) + "-planes-";
            v.push_back(pack(depth + "text", colourTextPage(kA4Width, kA4Height, planes)));
            v.push_back(pack(depth + "dithered", ditheredPhoto(kA4Width, kA4Height, planes)));
            v.push_back(pack(depth + "noise", colourNoise(kA4Width, kA4Height, planes)));
        }
        v.push_back(Packed{"24-planes-photo", kA4Width, kA4Height, 24, photoRgb(kA4Width, kA4Height),
                           size_t{kA4Width} * 3, {}});
        return v;
    }();
    return all;
}

// gemimg_encoder_new, every row in one call, gemimg_encoder_finish and
// gemimg_encoder_free; on the calling thread, or (threads above 1) on that
// many workers, started once for every page as a batch of pages would.
void streamingEncoderBench(benchmark::State &state, size_t which, uint32_t threads) {
    const Packed &p = a4Pages()[which];
    const gemimg_image im = imageOf(p);
    gemimg_threads *workers = nullptr;
    // With one thread no pool is made and workers stays null, which is what the encoder is then
    // given.
    if (threads > 1 && gemimg_threads_new(threads, &workers) != GEMIMG_OK) {
        state.SkipWithError("no threads");
        return;
    }
    size_t fileBytes = 0;
    for (auto _ : state) {
        fileBytes = 0;
        gemimg_encoder *e = nullptr;
        // Each step runs only if the one before it succeeded, so r keeps the first error. The
        // encoder is freed whatever r says, before the next pass makes another.
        int r = gemimg_encoder_new(&im, nullptr, countBytes, &fileBytes, &e);
        if (r == GEMIMG_OK) r = gemimg_encoder_set_threads(e, workers);
        if (r == GEMIMG_OK) r = gemimg_encoder_write_rows(e, im.rows, im.stride, im.height);
        if (r == GEMIMG_OK) r = gemimg_encoder_finish(e);
        gemimg_encoder_free(e);
        if (r != GEMIMG_OK) {
            state.SkipWithError("the streaming encoder failed");
            // Leaves the loop rather than the function, so that the workers are still freed below.
            break;
        }
    }
    gemimg_threads_free(workers);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.rowBytes()));
    state.counters["file_bytes"] = static_cast<double>(fileBytes);
    state.counters["threads"] = threads;
}

// A copy of the same rows into memory of their size.
void memcpyPageBench(benchmark::State &state, size_t which) {
    // A reference, so the page is not copied a second time just to be the source.
    const Bytes &from = a4Pages()[which].rows;
    Bytes to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}

} // namespace

// Called for the side effect: the first call of each function builds its list.
void makeColourPictures() {
    pictures();
    a4Pages();
}

void registerColourBenchmarks() {
    for (size_t i = 0; i < pictures().size(); ++i) {
        const std::string name = pictures()[i].name;
        benchmark::RegisterBenchmark(("gemimg_encode_image/" + name).c_str(), encodeImageBench, i);
        benchmark::RegisterBenchmark(("planLine/" + name).c_str(), planLinesBench, i);
        // The suffix keeps these apart from the memcpy/<name> entries that gemimg_bench registers
        // for pictures of the same name.
        benchmark::RegisterBenchmark(("memcpy/" + name + "-rows").c_str(), memcpyRowsBench, i);
    }
    // hardware_concurrency may return 0 when the count is unknown. With a result of 1 the threaded
    // entry runs the same way as the plain one.
    const uint32_t allThreads = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < a4Pages().size(); ++i) {
        const std::string name = a4Pages()[i].name;
        // Wall time, because the processor time of the calling thread would miss the work done by
        // the workers. The single-threaded run uses it too, so the two compare.
        benchmark::RegisterBenchmark(("encoder/" + name).c_str(), streamingEncoderBench, i, 1u)->UseRealTime();
        benchmark::RegisterBenchmark(("encoder-threads/" + name).c_str(), streamingEncoderBench, i, allThreads)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), memcpyPageBench, i);
    }
}

} // namespace bench
