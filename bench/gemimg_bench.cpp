// Speed of the filter on images it makes itself: whole loads and saves
// through the real module and kernel library, plane merging, and the line
// coder alone, each next to a memcpy of the same bytes.
//
//   gemimg_bench [benchmark options]
//   gemimg_bench --write-page FILE [--width N] [--height N] [--noise | --planes 4|8|24]
//
// The second form writes the benchmark's text page (or noise page) as a PBM
// or a GEM image, chosen by FILE's extension, for side-by-side runs with
// other programs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixtures/filter_module.h"
#include "fixtures/save_record.h"
#include "gemimg/codec.h"
#include "gemimg/gemimg.h"
#include "img/format.h"
#include "img/reader/byte_source.h"
#include "img/reader/decoder.h"
#include "img/reader/planes.h"
#include "img/writer/byte_sink.h"
#include "img/writer/one_plane_coder.h"
#include "colour_bench.h"
#include "pages.h"
#include "tavcore/tavcore.h"

namespace fs = std::filesystem;

namespace {

// ---- The filter module, loaded as a host loads it ---------------------------------

const gemimg_fixtures::FilterEntryPoints &filter() {
    // The module is opened on the first call and its entry points are kept for the rest of the
    // run.
    static const gemimg_fixtures::FilterEntryPoints f = gemimg_fixtures::openFilterModuleOrExit(GEMIMG_MODULE_PATH);
    return f;
}

// ---- The images, made once and kept in a scratch folder ---------------------------

struct Scratch {
    // The folder that holds the images and the saved files, removed again by the destructor.
    fs::path dir;
    Scratch() {
        // tmpfs where there is one, so that saves measure the filter and not a disk.
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        // mkdtemp replaces the six X's in place, so the name has to be a writable string and is
        // read back only after the call.
        std::string name = (base / "gemimg-bench-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = name;
    }
    // Runs at normal exit and after std::exit, because the one instance is a static. The
    // error_code overload reports trouble without throwing, which a destructor must not do.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The folder is made on the first call, so a --write-page run, which does not come here, leaves
// none behind.
const fs::path &scratch() {
    static const Scratch s;
    return s.dir;
}

// A benchmark image in its different forms. planes decides which of page and picture is filled;
// the other stays empty, so code that reads page directly works for one-plane images alone.
struct Image {
    std::string name;
    uint32_t planes = 1;
    bench::Bitmap page;      // one plane
    bench::Picture picture;  // more planes
    bench::Bytes file;       // as a GEM image
    fs::path path;

    // Reads the size from whichever member is filled. The empty one would give 0.
    uint32_t width() const { return planes == 1 ? page.width : picture.width; }
    uint32_t height() const { return planes == 1 ? page.height : picture.height; }
    // Bytes of one decoded row, with the pixels packed together rather than split into planes.
    size_t rowBytes() const { return gemimg::rowBytesFor(planes, width()); }
    // The picture's size after decoding: the count behind most throughput figures here and the
    // length of the matching memcpy.
    size_t decodedBytes() const { return rowBytes() * height(); }
};

// Fills in the two members the callers leave empty: the encoded file, and the path of its copy in
// the scratch folder. A failed write ends the program, since the load benchmarks open that path.
Image store(Image im) {
    im.file = im.planes == 1 ? bench::gemFile(im.page) : bench::gemFile(im.picture);
    im.path = scratch() / (im.name + ".img");
    if (!bench::writeFile(im.path.string(), im.file)) {
        std::fprintf(stderr, "cannot write %s\n", im.path.c_str());
        std::exit(1);
    }
    return im;
}

// Each of these four functions stores its image once and returns the same object from then on, so
// references to it stay valid while benchmarks run. main calls them first to keep that work out of
// the timings.
const Image &documentPage() {
    static const Image im = store({"document", 1, bench::textPage(bench::kPageWidth, bench::kPageHeight), {}, {}, {}});
    return im;
}
// Random bits leave the coder hardly any runs to shorten, so this page is the opposite extreme to
// the document.
const Image &noisePage() {
    static const Image im = store({"noise", 1, bench::noisePage(bench::kPageWidth, bench::kPageHeight), {}, {}, {}});
    return im;
}
// From here on the images have more than one plane: picture is filled and page left empty.
const Image &drawing4() {
    static const Image im = store({"drawing-4-planes", 4, {}, bench::drawing16(1024, 768), {}, {}});
    return im;
}
const Image &photo8() {
    static const Image im = store({"photo-8-planes", 8, {}, bench::photo256(1024, 768), {}, {}});
    return im;
}

using ImageFn = const Image &(*)();

// Adds the file size and the compression ratio: decoded bytes over file bytes, so a picture of
// 1000 bytes in a file of 250 shows 4.
void describe(benchmark::State &state, const Image &im) {
    state.counters["file_bytes"] = static_cast<double>(im.file.size());
    state.counters["ratio"] = static_cast<double>(im.decodedBytes()) / static_cast<double>(im.file.size());
}

// ---- Loads ---------------------------------------------------------------------------------

struct Touch {
    // Tells touchRow where the last byte of a row is.
    size_t rowBytes;
    uint32_t sum;
};

// The host's part of a load: look at the row, nothing more.
int32_t touchRow(FileInfoRecord *, BitmapRecord *bitmap, uint8_t *row, int32_t, int32_t, int32_t, int32_t) {
    auto *t = static_cast<Touch *>(bitmap->hostData);
    // Reading both ends makes the host use the row without a cost that grows with its width. The
    // sum is unsigned and may wrap; its value means nothing.
    t->sum += row[0] + row[t->rowBytes - 1];
    return FLT_SUCCESS;
}

// A host that keeps the picture: every row stored into its bitmap.
struct Store {
    // The distance between rows in pixels, which loadBench sizes for the whole picture before the
    // load starts.
    size_t rowBytes;
    bench::Bytes pixels;
};

int32_t storeRow(FileInfoRecord *, BitmapRecord *bitmap, uint8_t *row, int32_t, int32_t index, int32_t, int32_t) {
    auto *s = static_cast<Store *>(bitmap->hostData);
    // The row goes where its index says, so the result does not depend on the order in which rows
    // arrive.
    std::memcpy(s->pixels.data() + static_cast<size_t>(index) * s->rowBytes, row, s->rowBytes);
    return FLT_SUCCESS;
}

// Which host loadBench plays: one that glances at each row or one that keeps it.
enum class Host { touches, stores };

// Times whole loads from the scratch folder. The file is probed once before the loop, and the
// record filled there serves each load that follows.
void loadBench(benchmark::State &state, ImageFn which, int32_t readBufferSize, Host kind) {
    const Image &im = which();
    FileInfoRecord info{};
    const int32_t handle = tavOpen(im.path.c_str(), TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD);
    ProbeRecord probe{0, handle, &info};
    const int32_t probed = filter().info(&probe);
    // Closed before the result is looked at, so the handle is released on the failing path too.
    tavClose(handle);
    if (probed != FLT_SUCCESS) {
        state.SkipWithError("fltInfo failed");
        return;
    }
    // Both kinds of host are set up whichever is asked for. This happens before the loop, so the
    // unused one costs no measured time.
    Touch touch{im.rowBytes(), 0};
    Store store{im.rowBytes(), bench::Bytes(im.decodedBytes())};
    BitmapRecord bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = info.bitsPerPixel;
    // hostData and the row callback in the load record must be chosen by the same test: each
    // callback casts the pointer to its own type, and a mix-up would read the wrong structure.
    bitmap.hostData = kind == Host::stores ? static_cast<void *>(&store) : static_cast<void *>(&touch);
    LoadRecord load{im.path.c_str(), &bitmap, kind == Host::stores ? storeRow : touchRow, 0, readBufferSize, &info};
    for (auto _ : state) {
        if (filter().load(&load) != FLT_SUCCESS) {
            state.SkipWithError("fltLoad failed");
            return;
        }
    }
    // Uses the sum once, so that the reads in touchRow count as needed work.
    benchmark::DoNotOptimize(touch.sum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.decodedBytes()));
    describe(state, im);
}

// ---- Saves ---------------------------------------------------------------------------------

// A host bitmap in memory with the row services that hand it out.
struct MemoryHost {
    // The page being saved is borrowed and must outlive the save. rowBuffer is the one-row buffer
    // that prepareRows lends to the filter.
    const bench::Bitmap *bitmap;
    bench::Bytes rowBuffer;
    FltRowFormat format{};
};

// Starts a series of rows: sizes the buffer for one row and hands out its address, which holds
// until releaseRows. The buffer belongs to the host, so the filter must not free it.
int32_t prepareRows(BitmapRecord *bitmap, int32_t *rowState, int32_t, int32_t *, uint8_t **rowBuffer, int32_t,
                    int32_t, int32_t, const FltRowFormat **rowFormat) {
    auto *host = static_cast<MemoryHost *>(bitmap->hostData);
    host->rowBuffer.assign(host->bitmap->stride(), 0);
    *rowState = 1;
    *rowBuffer = host->rowBuffer.data();
    *rowFormat = &host->format;
    return FLT_SUCCESS;
}

// Copies one row into the buffer the filter passes. The index is used as the row number counted
// from the top, which agrees with the TOP_FIRST that saveBench sets.
int32_t getRow(BitmapRecord *bitmap, int32_t, uint8_t *rowBuffer, int32_t rowIndex, int32_t, int32_t, int32_t,
               int32_t, const FltRowFormat *) {
    const auto *host = static_cast<const MemoryHost *>(bitmap->hostData);
    std::memcpy(rowBuffer, host->bitmap->row(static_cast<uint32_t>(rowIndex)), host->bitmap->stride());
    return FLT_SUCCESS;
}

int32_t releaseRows(BitmapRecord *bitmap, int32_t *rowState, int32_t *, uint8_t **rowBuffer, const FltRowFormat **) {
    auto *host = static_cast<MemoryHost *>(bitmap->hostData);
    // Clearing a vector keeps its memory, so the next save in the loop can prepare its rows
    // without a new allocation.
    host->rowBuffer.clear();
    *rowState = 0;
    *rowBuffer = nullptr;
    return FLT_SUCCESS;
}

// Reads a file for comparison. If it cannot be opened the result is empty, and after a short read
// it is cut to what arrived, so either case shows up as a difference.
bench::Bytes readAll(const fs::path &path) {
    bench::Bytes b(fs::file_size(path));
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    const size_t got = std::fread(b.data(), 1, b.size(), f);
    std::fclose(f);
    b.resize(got);
    return b;
}

// Times whole saves of a one-plane image: it takes its rows and its size from im.page, which is
// empty for the other images.
void saveBench(benchmark::State &state, ImageFn which) {
    const Image &im = which();
    MemoryHost host{&im.page, {}, {}};
    BitmapRecord bitmap{};
    bitmap.width = static_cast<int32_t>(im.page.width);
    bitmap.height = static_cast<int32_t>(im.page.height);
    bitmap.bitsPerPixel = 1;
    // The same 600 dpi that bench::gemFile writes for a bitmap. The comparison after the loop
    // covers the header as well, so the two must agree.
    bitmap.xResolution = 600;
    bitmap.viewPerspective = TOP_FIRST;
    bitmap.hostData = &host;
    // A name of its own, so that saving does not overwrite the file the load benchmarks read.
    const fs::path out = scratch() / (im.name + "-saved.img");
    SaveRecord save = gemimg_fixtures::saveRecord(out.c_str(), bitmap, 1, {prepareRows, getRow, releaseRows});
    for (auto _ : state) {
        if (filter().save(&save) != FLT_SUCCESS) {
            state.SkipWithError("fltSave failed");
            return;
        }
    }
    // Checked after the loop, outside the timing, and on the last save alone, as each pass writes
    // to the same path. A difference marks the result as an error.
    if (readAll(out) != im.file) state.SkipWithError("the saved file differs from the encoder's");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.decodedBytes()));
    describe(state, im);
}

// ---- The parts alone -----------------------------------------------------------------------

void mergeBench(benchmark::State &state, ImageFn which) {
    // Needs an image of several planes, since the lines are built from im.picture. They are
    // prepared before the loop, so that only the merging is timed.
    const Image &im = which();
    const bench::Bytes lines = bench::planeLines(im.picture);
    // Must equal the step bench::planeLines uses between rows, planeBytes times planes, because
    // the loop finds row y at y * lineBytes.
    const size_t lineBytes = gemimg::lineBytesFor(im.planes, im.width());
    bench::Bytes row(im.rowBytes());
    for (auto _ : state) {
        for (uint32_t y = 0; y < im.height(); ++y) {
            gemimg::mergePlanes(im.planes, lines.data() + y * lineBytes, im.width(), row.data());
            benchmark::DoNotOptimize(row.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.decodedBytes()));
    // An item is a pixel here, which gives a rate that can be compared across depths.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * im.width() * im.height()));
}

// Every scan line of the image, from the file held whole in memory.
void decodeBench(benchmark::State &state, ImageFn which) {
    const Image &im = which();
    // A private copy, so whatever reads it cannot disturb the image that the other benchmarks
    // share.
    bench::Bytes file = im.file;
    gemimg::LineShape shape;
    // Set by hand instead of read from the header. The values must match what gemHeader in
    // pages.cpp writes for these images: pattern length 1 and the image's own planes.
    shape.patternLength = 1;
    shape.planes = im.planes;
    shape.planeBytes = gemimg::planeBytes(im.width());
    const size_t lineBytes = shape.lineBytes();
    bench::Bytes line(lineBytes);
    for (auto _ : state) {
        gemimg::ByteSource in = gemimg::byteSourceOver(file.data(), file.size());
        // Starts behind the header, which would otherwise be decoded as if it were line data.
        in.position = gemimg::kPlainHeaderBytes;
        // There is no step in the loop head because one decoded line may stand for several equal
        // ones. With copies = 3 at row 10 the next line is row 13. A good result has to report at
        // least one copy, or the loop would not end.
        for (uint32_t y = 0; y < im.height();) {
            const gemimg::LineDecode d = gemimg::decodeLine(in, shape, line.data());
            if (d.status != gemimg::ReadStatus::ok) {
                state.SkipWithError("decodeLine failed");
                return;
            }
            y += d.copies;
            benchmark::DoNotOptimize(line.data());
        }
    }
    // Counts the lines as planes, the form decodeLine produces, not as merged rows.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lineBytes * im.height()));
    describe(state, im);
}

// Accepts what the sink hands over and drops it, so encodeBench pays for coding and buffering but
// not for output.
bool discard(void *, const uint8_t *, int32_t) { return true; }

// Codes the rows of a one-plane image with the calls that bench::gemFile makes, but into a sink
// that keeps nothing.
void encodeBench(benchmark::State &state, ImageFn which) {
    const Image &im = which();
    bench::Bytes buffer(32768);
    for (auto _ : state) {
        gemimg::ByteSink sink =
            gemimg::makeByteSink(buffer.data(), static_cast<int32_t>(buffer.size()), discard, nullptr);
        for (uint32_t y = 0; y < im.height(); ++y) gemimg::encodeRow(im.page.row(y), im.page.stride(), false, sink);
        // Part of the timed work, so that the bytes still waiting in the buffer are handed over as
        // they would be for a real file.
        gemimg::flushSink(sink);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.decodedBytes()));
    describe(state, im);
}

// The whole picture through libgemimg, from the file in memory, as RGB or
// as the file's indexes.
void codecBench(benchmark::State &state, ImageFn which, int fmt) {
    const Image &im = which();
    gemimg_ctx *ctx = gemimg_ctx_new();
    size_t size = 0;
    // The context has to know the file before it can be asked for the size, which depends on fmt
    // as well.
    gemimg_set_buffer(ctx, im.file.data(), im.file.size());
    if (gemimg_decoded_size(ctx, fmt, &size) != GEMIMG_OK) {
        state.SkipWithError("gemimg_decoded_size failed");
        gemimg_ctx_free(ctx);
        return;
    }
    bench::Bytes out(size);
    for (auto _ : state) {
        // The file is handed over again for each pass, so a pass covers the whole route from file
        // bytes to finished picture.
        gemimg_set_buffer(ctx, im.file.data(), im.file.size());
        if (gemimg_decode_image(ctx, out.data(), out.size(), fmt) != GEMIMG_OK) {
            state.SkipWithError("gemimg_decode_image failed");
            // Leaves the loop rather than the function, so that the context is still freed.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    gemimg_ctx_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    describe(state, im);
}

// The reference: copying n bytes from one buffer to another. Up to a few
// MiB both buffers stay in the caches, so this is cache speed; the 256 MiB
// copy shows the speed of memory.
void memcpyBytes(benchmark::State &state, size_t n) {
    // Both vectors are written when they are made, so the loop does not pay for the first touch of
    // their pages.
    bench::Bytes from(n, 0x5A), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Copies as many bytes as the decoded picture has, the same count loadBench and saveBench report
// their speed in.
void memcpyBench(benchmark::State &state, ImageFn which) { memcpyBytes(state, which().decodedBytes()); }

// The reference for RGB output: copying as many bytes as the picture has in RGB.
void memcpyRgbBench(benchmark::State &state, ImageFn which) {
    // The size_t comes first, so the whole product is computed in that width and not in 32 bits.
    memcpyBytes(state, size_t{3} * which().width() * which().height());
}

void registerAll() {
    // The two read buffer sizes tried for loads: a large block, and a small one that shows what
    // many short reads cost.
    constexpr int32_t kBlock = 65536, kSmallBlock = 512;
    const struct {
        const char *name;
        ImageFn image;
    } loads[] = {{"document", documentPage}, {"noise", noisePage}, {"drawing-4-planes", drawing4},
                 {"photo-8-planes", photo8}};
    for (const auto &l : loads) {
        const std::string name = l.name;
        // Measured in wall time, since a load includes file access and waiting does not show up in
        // processor time.
        benchmark::RegisterBenchmark(("fltLoad/" + name + "/block:64KiB").c_str(), loadBench, l.image, kBlock,
                                     Host::touches)->UseRealTime();
        benchmark::RegisterBenchmark(("fltLoad/" + name + "/block:64KiB/stored").c_str(), loadBench, l.image, kBlock,
                                     Host::stores)->UseRealTime();
        benchmark::RegisterBenchmark(("fltLoad/" + name + "/block:512B").c_str(), loadBench, l.image, kSmallBlock,
                                     Host::touches)->UseRealTime();
        benchmark::RegisterBenchmark(("decodeLine/" + name).c_str(), decodeBench, l.image);
        benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), memcpyBench, l.image);
        benchmark::RegisterBenchmark(("gemimg_decode_image/" + name + "/native").c_str(), codecBench, l.image,
                                     GEMIMG_FMT_NATIVE);
        benchmark::RegisterBenchmark(("gemimg_decode_image/" + name + "/rgb").c_str(), codecBench, l.image,
                                     GEMIMG_FMT_RGB8);
        benchmark::RegisterBenchmark(("memcpy/" + name + "/rgb-bytes").c_str(), memcpyRgbBench, l.image);
    }
    // 256 << 20 is 268435456 bytes.
    benchmark::RegisterBenchmark("memcpy/256MiB", memcpyBytes, size_t{256} << 20);
    benchmark::RegisterBenchmark("mergePlanes/drawing-4-planes", mergeBench, drawing4);
    benchmark::RegisterBenchmark("mergePlanes/photo-8-planes", mergeBench, photo8);
    // Saves and row coding run on the document and the noise page alone, because both benchmarks
    // read im.page. The other two entries have no bits there.
    for (const auto &s : {loads[0], loads[1]}) {
        const std::string name = s.name;
        benchmark::RegisterBenchmark(("fltSave/" + name).c_str(), saveBench, s.image)->UseRealTime();
        benchmark::RegisterBenchmark(("encodeRow/" + name).c_str(), encodeBench, s.image);
    }
}

// --write-page FILE [--width N] [--height N] [--noise | --planes 4|8|24]
int writePage(int argc, char **argv) {
    std::string file;
    uint32_t width = bench::kPageWidth, height = bench::kPageHeight;
    uint32_t planes = 1;
    bool noise = false;
    // An option that takes a value is accepted only if another argument follows, so --width at the
    // very end gets the usage text and exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--write-page" && i + 1 < argc) file = argv[++i];
        else if (arg == "--width" && i + 1 < argc) width = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--height" && i + 1 < argc) height = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--noise") noise = true;
        else if (arg == "--planes" && i + 1 < argc) planes = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else {
            std::fprintf(stderr, "usage: %s --write-page FILE.pbm|FILE.img|FILE.ppm [--width N] [--height N] [--noise | --planes 4|8|24]\n",
                         argv[0]);
            return 2;
        }
    }
    // The limits are those of the 16-bit words that hold the size in a GEM header. Text that is no
    // number becomes 0 and is refused here.
    if (width < 1 || width > 65535 || height < 1 || height > 65535) {
        std::fprintf(stderr, "width and height must be 1..65535\n");
        return 2;
    }
    // The extension picks the format, compared exactly, so .IMG is not taken for .img.
    const std::string ext = fs::path(file).extension().string();
    bench::Bytes bytes;
    // Pictures of several planes leave the function from this branch or the next, so --noise has
    // no effect on them.
    if (planes == 4 || planes == 8) {
        if (ext != ".img") {
            std::fprintf(stderr, "%s: pictures of %u planes are written as .img\n", file.c_str(), planes);
            return 2;
        }
        // The generator is chosen by depth: shapes in 16 colours at 4 planes, a smooth picture
        // with grain at 8.
        bytes = bench::gemFile(planes == 4 ? bench::drawing16(width, height) : bench::photo256(width, height));
        return bench::writeFile(file, bytes) ? 0 : 1;
    }
    if (planes == 24) {
        // True colour as a PPM, which the command makes a 24-plane GEM file of.
        if (ext != ".ppm") {
            std::fprintf(stderr, "%s: a 24-bit photograph is written as .ppm\n", file.c_str());
            return 2;
        }
        return bench::writeFile(file, bench::photoPpm(width, height)) ? 0 : 1;
    }
    if (planes != 1) {
        std::fprintf(stderr, "--planes takes 4, 8 or 24\n");
        return 2;
    }
    const bench::Bitmap page = noise ? bench::noisePage(width, height) : bench::textPage(width, height);
    if (ext == ".pbm") bytes = bench::pbmFile(page);
    else if (ext == ".img") bytes = bench::gemFile(page);
    else {
        std::fprintf(stderr, "%s: the name must end in .pbm or .img\n", file.c_str());
        return 2;
    }
    if (!bench::writeFile(file, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Looked for at any position and handled before the benchmark library sees the arguments, as
    // it would not know this option.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--write-page") == 0) return writePage(argc, argv);
    // The clock of this kind of machine (or of its host) takes a moment to
    // settle once a program starts working, so by default every benchmark
    // runs half a second before it counts; a flag given later overrides it.
    std::vector<char *> args(argv, argv + argc);
    // An array and not a literal, because the entries of argv point to writable characters.
    char warmUp[] = "--benchmark_min_warmup_time=0.5";
    args.insert(args.begin() + 1, warmUp);
    // Keeps the rule that argv ends in a null pointer. The count taken next leaves that entry out.
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    // argv now points into args, so the vector must live until the end and must not grow again.
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the options it knows, so whatever is left over is a mistake and stops
    // the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Every image is made and written before the first measurement.
    for (ImageFn image : {documentPage, noisePage, drawing4, photo8}) image();
    bench::makeColourPictures();
    // Registration comes before the run, as only registered benchmarks are found, and after the
    // pictures are made, as the colour names are read from them.
    registerAll();
    bench::registerColourBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
