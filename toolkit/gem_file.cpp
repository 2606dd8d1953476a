/*
 * Moves GEM images between files and memory through the filter's callback interface. A load is
 * probed first, then the filter hands over row after row, which storeRow converts into a Bitmap or
 * streamRow passes to a sink. A save runs the other way: the filter calls a prepare, a get-row and
 * a release function, backed by a Bitmap or by a caller's row source. The callbacks find their
 * state in the record's hostData, which must be set before the filter is called, and result codes
 * become Status messages at the end.
 */
#include "toolkit/gem_file.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>

#include "gemimg/codec.h"
#include "tavcore/tavcore.h"
#include "toolkit/pixels.h"

namespace toolkit {
namespace {

// Written to rowState by the prepare functions and demanded by the get-row functions, so a row
// request without a successful prepare is refused.
constexpr int32_t kRowsReady = 1;

// A readable-looking file that the kernel cannot open: say why.
Status openFailure(const std::string &path) {
    const std::string why = whyUnreadable(path);
    return Status::failure(Error::open, path, why.empty() ? "cannot open the file" : why);
}

// State of one load, found through bitmap->hostData in the row callback.
struct LoadRows {
    Bitmap *bitmap;
    int32_t viewPerspective; // the one asked for; the filter resets the record's
    // Filled once, and only when palette indexes go into a bitmap of 16 bits or more; otherwise it
    // stays empty.
    ColourTable colours{};
    bool coloursReady = false;
    int32_t rowsStored = 0;
};

int32_t storeRow(FileInfoRecord *info, BitmapRecord *record, uint8_t *row, int32_t, int32_t rowIndex, int32_t,
                 int32_t) {
    auto *state = static_cast<LoadRows *>(record->hostData);
    Bitmap &bitmap = *state->bitmap;
    // The index comes from the filter and picks the memory to write to, so it is checked before
    // use.
    if (rowIndex < 0 || rowIndex >= bitmap.height()) return FLT_INVALID_REQUEST;
    if (!bitmap.indexed() && !state->coloursReady && info->bitsPerPixel <= 8) {
        // The palette is complete before the first row, an XIMG one included.
        state->colours = colourTable(bitmap.palette(), bitmap.bitsPerPixel());
        state->coloursReady = true;
    }
    // rowIndex counts from the top of the picture. In a BOTTOM_FIRST bitmap of height 10, row 0
    // goes to storage row 9 and row 9 to storage row 0.
    const int32_t target = state->viewPerspective == BOTTOM_FIRST ? bitmap.height() - 1 - rowIndex : rowIndex;
    if (info->bitsPerPixel == 24) {
        // True colour: blue, green, red, which the bitmap's depth (16 or
        // more, as loadGem chose) takes directly.
        convertBgrRow(row, bitmap.width(), bitmap.row(target), bitmap.bitsPerPixel());
    } else {
        convertIndexedRow(row, info->bitsPerPixel, bitmap.width(), state->colours, bitmap.row(target),
                          bitmap.bitsPerPixel());
    }
    // Rows arrive from the top down, so the last index plus one is the number of rows stored,
    // which loadGem reports for a file cut short.
    state->rowsStored = rowIndex + 1;
    return FLT_SUCCESS;
}

struct StreamRows {
    RowSink sink;
    void *context;
    int32_t rowsStored = 0;
};

int32_t streamRow(FileInfoRecord *, BitmapRecord *record, uint8_t *row, int32_t, int32_t rowIndex, int32_t,
                  int32_t) {
    auto *state = static_cast<StreamRows *>(record->hostData);
    // A sink stops the load by returning false; the filter sees that as a failed write.
    if (!state->sink(state->context, row, rowIndex)) return FLT_WRITE_INCOMPLETE;
    state->rowsStored = rowIndex + 1;
    return FLT_SUCCESS;
}

// State of a streamed save, found through bitmap->hostData.
struct SourceRows {
    RowSource source;
    void *context;
    std::vector<uint8_t> buffer;
    FltRowFormat format{};
    // The one row index getSourceRow will accept.
    int32_t next = 0;
};

int32_t prepareSourceRows(BitmapRecord *bitmap, int32_t *rowState, int32_t, int32_t *, uint8_t **rowBuffer, int32_t,
                          int32_t, int32_t, const FltRowFormat **rowFormat) {
    auto &s = *static_cast<SourceRows *>(bitmap->hostData);
    try {
        // One byte more than the row needs: a width of 9 gives (9 + 7) / 8 + 1 = 3 bytes.
        s.buffer.assign((static_cast<size_t>(bitmap->width) + 7) / 8 + 1, 0);
    } catch (const std::bad_alloc &) {
        // Failure goes back as a code, so that no exception has to pass through the filter's own
        // frames.
        return FLT_NO_MEMORY;
    }
    *rowState = kRowsReady;
    *rowBuffer = s.buffer.data();
    *rowFormat = &s.format;
    return FLT_SUCCESS;
}

int32_t getSourceRow(BitmapRecord *bitmap, int32_t rowState, uint8_t *rowBuffer, int32_t rowIndex, int32_t,
                     int32_t, int32_t, int32_t, const FltRowFormat *) {
    auto &s = *static_cast<SourceRows *>(bitmap->hostData);
    // The rows come from a stream: only the next one can be had.
    if (rowState != kRowsReady || rowIndex != s.next) return FLT_INVALID_REQUEST;
    if (!s.source(s.context, rowBuffer, rowIndex)) return FLT_FILE_TRUNCATED;
    // Moves on only after the source delivered, so a failed row is not skipped.
    ++s.next;
    return FLT_SUCCESS;
}

int32_t releaseSourceRows(BitmapRecord *bitmap, int32_t *, int32_t *, uint8_t **, const FltRowFormat **) {
    static_cast<SourceRows *>(bitmap->hostData)->buffer = {};
    return FLT_SUCCESS;
}

// A one-plane save of record to path through the given row services.
SaveRecord oneBitSave(const std::string &path, BitmapRecord &record, FltPrepareRows prepare, FltReleaseRows release,
                      FltGetRow get) {
    // The result points at path and record without copying them, so both must outlive the filter's
    // save call.
    SaveRecord save{};
    save.fileName = path.c_str();
    save.bitmap = &record;
    save.bitsPerPixel = 1;
    save.prepareRows = prepare;
    save.releaseRows = release;
    save.getRow = get;
    return save;
}

// The status of a save that ended with result; messages name displayName, or
// the path when it is empty.
Status saveStatus(int32_t result, const std::string &path, const std::string &displayName) {
    const std::string &name = displayName.empty() ? path : displayName;
    if (result == FLT_SUCCESS) return Status::success();
    // The reason is looked up with the real path even when the message shows another name.
    if (result == FLT_CREATE_FAILED) return Status::failure(result, name, whyUncreatable(path));
    return Status::fromCode(result, name);
}

// The status of a load that ended with result after rowsStored rows.
Status loadStatus(int32_t result, const std::string &path, int32_t rowsStored, int32_t height) {
    if (result == FLT_SUCCESS) return Status::success();
    if (result == FLT_OPEN_FAILED) return openFailure(path);
    // For these two results the picture broke off partway, so the message adds how far the load
    // came, as in "(12 of 400 rows read)".
    if (result == FLT_FILE_TRUNCATED || result == FLT_ROW_OVERRUN)
        return Status::failure(result, path,
                               std::string(resultText(result)) + " (" + std::to_string(rowsStored) + " of " +
                                   std::to_string(height) + " rows read)");
    return Status::fromCode(result, path);
}

} // namespace

// info is written only on success; after a failure it holds what it held before.
Status probeGem(const FilterModule &filter, const std::string &path, FileInfoRecord &info) {
    // Asked first, because the reason found here says more than a failed open would.
    const std::string why = whyUnreadable(path);
    if (!why.empty()) return Status::failure(Error::open, path, why);
    const int32_t handle = tavOpen(path.c_str(), TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD);
    if (handle < 0) return openFailure(path);
    FileInfoRecord filled{};
    ProbeRecord probe{0, handle, &filled};
    const int32_t result = filter.info(&probe);
    // Closed before the result is examined, so every return below leaves no handle behind.
    tavClose(handle);
    if (result == FLT_WRONG_FORMAT) {
        // The words of a GEM header of a kind that is not read: say so.
        if (const auto h = readGemHeader(path); h && h->gem && !h->readable)
            return Status::failure(result, path,
                                   "a GEM image with " + std::to_string(h->planes) + " plane" +
                                       (h->planes == 1 ? "" : "s") + ", which gemimg cannot read");
    }
    if (result != FLT_SUCCESS) return Status::fromCode(result, path);
    info = filled;
    return Status::success();
}

namespace {

// A short read at the end of the file is no error: *got tells how much came, and 1 is returned
// only when the stream reports a read error.
int readFromFile(void *user, void *dest, size_t length, size_t *got) {
    auto *f = static_cast<std::FILE *>(user);
    *got = std::fread(dest, 1, length, f);
    return *got < length && std::ferror(f) ? 1 : 0;
}

struct FreeContext {
    void operator()(gemimg_ctx *ctx) const { gemimg_ctx_free(ctx); }
};

} // namespace

// Empty when the file cannot be opened or no decoder context can be set up. A file that is not a
// GEM image still gives a header, with gem false.
std::optional<GemHeader> readGemHeader(const std::string &path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return std::nullopt;
    // Declared after f and therefore freed before it, so the context never outlives the stream it
    // reads from.
    std::unique_ptr<gemimg_ctx, FreeContext> ctx(gemimg_ctx_new());
    if (!ctx || gemimg_set_stream(ctx.get(), readFromFile, f.get()) != GEMIMG_OK) return std::nullopt;
    gemimg_info info{};
    const int result = gemimg_get_info(ctx.get(), &info);
    GemHeader h;
    // A header whose palette is cut short still names its kind.
    h.readable = result == GEMIMG_OK || result == GEMIMG_ELIMITS || result == GEMIMG_ETRUNCATED;
    // An unsupported image is still a GEM one. probeGem relies on gem being true while readable is
    // false to word its message.
    h.gem = h.readable || result == GEMIMG_EUNSUPPORTED;
    h.kind = gemimg_kind_name(info.kind);
    h.planes = info.planes;
    return h;
}

Status loadGem(const FilterModule &filter, const std::string &path, Bitmap &bitmap, const LoadOptions &options) {
    // The caller's bitmap is emptied first and filled only at the very end, so after any failure
    // it is empty and never half loaded.
    bitmap = Bitmap{};
    FileInfoRecord info{};
    if (Status s = probeGem(filter, path, info); !s.ok()) return s;

    // An option of 0 keeps the file's own depth.
    const int32_t bits = options.bitsPerPixel == 0 ? info.bitsPerPixel : options.bitsPerPixel;
    // Indexes may widen but not shrink: a 4-bit file fits a bitmap of 4, 8 or more bits but not of
    // 1, and a 24-bit file needs 16 or more.
    if (!isBitmapDepth(bits) || (bits <= 8 && bits < info.bitsPerPixel))
        return Status::failure(Error::unsupported, path,
                               "cannot hold its " + std::to_string(info.bitsPerPixel) + "-bit pixels in a " +
                                   std::to_string(bits) + "-bit bitmap");
    Bitmap loaded;
    if (!loaded.allocate(info.width, info.height, bits, options.viewPerspective))
        return Status::failure(Error::memory, path,
                               "not enough memory for " + std::to_string(info.width) + " x " +
                                   std::to_string(info.height) + " pixels");

    // Taken from the bitmap and not from the options, since allocate() has already reduced it to
    // one of the two valid values.
    LoadRows state{&loaded, loaded.viewPerspective()};
    BitmapRecord &record = loaded.record();
    record.hostData = &state;
    LoadRecord load{path.c_str(), &record, storeRow, 0, options.readBufferSize, &info};
    const int32_t result = filter.load(&load);
    // state is a local object, and the record lives on inside the bitmap that is handed back.
    record.hostData = nullptr;
    // storeRow placed the rows by this order, so the record must state it again for imageRow() to
    // find them.
    record.viewPerspective = state.viewPerspective;

    if (Status st = loadStatus(result, path, state.rowsStored, info.height); !st.ok()) return st;
    loaded.setResolution(info.xResolution, info.yResolution);
    bitmap = std::move(loaded);
    return Status::success();
}

Status streamGem(const FilterModule &filter, const std::string &path, const FileInfoRecord &info, RowSink sink,
                 void *context, const LoadOptions &options) {
    // The load record wants a pointer it can write through, so it gets a copy and the caller's
    // info stays as it was.
    FileInfoRecord described = info;
    BitmapRecord record{};
    record.width = info.width;
    record.height = info.height;
    record.bitsPerPixel = info.bitsPerPixel;
    StreamRows state{sink, context};
    record.hostData = &state;
    LoadRecord load{path.c_str(), &record, streamRow, 0, options.readBufferSize, &described};
    return loadStatus(filter.load(&load), path, state.rowsStored, info.height);
}

// Readies the row services for one save in one of two modes: 4 or 8 bits pass palette indexes
// through, 1 bit converts the picture to black and white. Which mode is active shows in indexBits
// and rows, the two fields getRow looks at and releaseRows clears.
int32_t prepareRows(BitmapRecord *bitmap, int32_t *rowState, int32_t bitsPerPixel, int32_t *conversionSlot,
                    uint8_t **rowBuffer, int32_t, int32_t arg1, int32_t arg2, const FltRowFormat **rowFormat) {
    if (bitmap == nullptr || bitmap->hostData == nullptr || rowState == nullptr || rowBuffer == nullptr ||
        rowFormat == nullptr)
        return FLT_INVALID_REQUEST;
    auto &s = *static_cast<SaveRows *>(bitmap->hostData);
    ++s.prepares;
    s.format = FltRowFormat{};
    if (bitsPerPixel == 4 || bitsPerPixel == 8) {
        // Indexes are kept, so the bitmap's must fit.
        if (!s.bitmap.indexed() || s.bitmap.bitsPerPixel() > bitsPerPixel) return FLT_BITS_UNSUPPORTED;
        try {
            s.buffer.assign(strideFor(s.bitmap.width(), bitsPerPixel) + 1, 0);
        } catch (const std::bad_alloc &) {
            return FLT_NO_MEMORY;
        }
        s.indexBits = bitsPerPixel;
    } else {
        if (bitsPerPixel != 1) return FLT_BITS_UNSUPPORTED;
        // saveGem sends the threshold percentage and the method as the two conversion arguments.
        // The method is checked before the cast below, so only 0 and 1 ever become a MonoMethod.
        if (!isThresholdPercent(arg1) || (arg2 != 0 && arg2 != 1)) return FLT_INVALID_REQUEST;
        try {
            s.rows.emplace(s.bitmap, MonoOptions{arg1, static_cast<MonoMethod>(arg2)});
            s.buffer.assign(s.rows->rowBytes() + 1, 0);
        } catch (const std::bad_alloc &) {
            // The converter may already exist when the buffer allocation fails; dropping it leaves
            // nothing half prepared for getRow to use.
            s.rows.reset();
            return FLT_NO_MEMORY;
        }
        s.format.invert = s.rows->inverted() ? 1 : 0;
    }
    *rowState = kRowsReady;
    if (conversionSlot != nullptr) *conversionSlot = arg2;
    *rowBuffer = s.buffer.data();
    *rowFormat = &s.format;
    return FLT_SUCCESS;
}

int32_t getRow(BitmapRecord *bitmap, int32_t rowState, uint8_t *rowBuffer, int32_t rowIndex, int32_t rowCount,
               int32_t, int32_t, int32_t, const FltRowFormat *) {
    if (bitmap == nullptr || bitmap->hostData == nullptr) return FLT_INVALID_REQUEST;
    auto &s = *static_cast<SaveRows *>(bitmap->hostData);
    // Rows are served one at a time, into the very buffer that prepareRows handed out, and only
    // between prepare and release.
    if (rowState != kRowsReady || (!s.rows && s.indexBits == 0) || rowBuffer != s.buffer.data() || rowCount != 1 ||
        rowIndex < 0 || rowIndex >= s.bitmap.height())
        return FLT_INVALID_REQUEST;
    if (s.indexBits != 0) {
        // rowIndex is a storage row, not a row counted from the top. The colour table is empty
        // because indexes are written, not colours.
        convertIndexedRow(s.bitmap.row(rowIndex), s.bitmap.bitsPerPixel(), s.bitmap.width(), ColourTable{}, rowBuffer,
                          s.indexBits);
        return FLT_SUCCESS;
    }
    try {
        s.rows->fill(rowIndex, rowBuffer);
    } catch (const std::bad_alloc &) {
        // As in prepareRows, running out of memory becomes a result code.
        return FLT_NO_MEMORY;
    }
    return FLT_SUCCESS;
}

int32_t releaseRows(BitmapRecord *bitmap, int32_t *rowState, int32_t *, uint8_t **rowBuffer,
                    const FltRowFormat **rowFormat) {
    if (bitmap == nullptr || bitmap->hostData == nullptr) return FLT_INVALID_REQUEST;
    auto &s = *static_cast<SaveRows *>(bitmap->hostData);
    // Counted next to prepares, so a caller can check that the two balance.
    ++s.releases;
    s.rows.reset();
    // With rows and indexBits both cleared, getRow refuses requests until the next prepareRows.
    s.indexBits = 0;
    s.buffer = {};
    // Each of the caller's pointers may be null; those given are reset, so no stale buffer address
    // remains.
    if (rowState) *rowState = 0;
    if (rowBuffer) *rowBuffer = nullptr;
    if (rowFormat) *rowFormat = nullptr;
    return FLT_SUCCESS;
}

Status saveGem(const FilterModule &filter, const std::string &path, Bitmap &bitmap, const MonoOptions &options,
               const std::string &displayName) {
    SaveRows state(bitmap);
    BitmapRecord &record = bitmap.record();
    // The record belongs to the caller's bitmap and may already carry a pointer. It is put back
    // after the save, whatever the result, because state ends with this function.
    void *const hostDataOnEntry = record.hostData;
    record.hostData = &state;
    SaveRecord save = oneBitSave(path, record, prepareRows, releaseRows, getRow);
    save.conversionArg1 = options.thresholdPercent;
    save.conversionArg2 = static_cast<int32_t>(options.method);
    const int32_t result = filter.save(&save);
    record.hostData = hostDataOnEntry;
    return saveStatus(result, path, displayName);
}

Status saveGemRows(const FilterModule &filter, const std::string &path, int32_t width, int32_t height, int32_t dpi,
                   RowSource source, void *context, const std::string &displayName) {
    // No pixels are held here: the record only describes the picture, and each row is fetched from
    // the source when the filter asks for it.
    SourceRows state{source, context, {}};
    BitmapRecord record{};
    record.width = width;
    record.height = height;
    record.bitsPerPixel = 1;
    // getSourceRow accepts the indexes 0, 1, 2 and so on in that order, so with TOP_FIRST the
    // source has to deliver the top row first.
    record.viewPerspective = TOP_FIRST;
    record.xResolution = dpi;
    record.yResolution = dpi;
    record.hostData = &state;
    SaveRecord save = oneBitSave(path, record, prepareSourceRows, releaseSourceRows, getSourceRow);
    return saveStatus(filter.save(&save), path, displayName);
}

} // namespace toolkit
