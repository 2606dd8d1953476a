// A picture on its way through a conversion: what its reader knows before
// the first row, and then its rows one after another, top first. Readers
// hand out rows as they decode them, so that a conversion holds one row at
// a time where both formats allow; a picture that must be held whole (an
// interlaced PNG, a palette that the whole picture decides) comes from a
// bitmap that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/memory_budget.h"
#include "cli/image/bitmap.h"
#include "cli/status.h"

namespace cli {

// The largest picture a conversion takes by default, in pixels.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 30;

// What every reader takes.
struct ReadOptions {
    uint64_t maxPixels = kDefaultMaxPixels; // 0 for no limit
    MemoryBudget *budget = nullptr;         // taken from before a picture is held whole
    // A GEM file that ends early after one complete row or more gives its
    // picture all the same: the rows it held, white below (see
    // RowSource::rowsKept).
    bool partial = false;
};

// "W x H pixels is more than the limit of N (see --max-pixels)" when the
// size is beyond the limit, else an empty string.
std::string pixelLimitText(uint64_t width, uint64_t height, uint64_t maxPixels);

class RowSource {
public:
    virtual ~RowSource() = default;

    // The picture's layout: width, height, depth (1, 4 or 8 for palette
    // indexes, 24 for blue, green, red), palette and resolution (0 when the
    // file has none). Its pixels, if any, are not the picture's.
    const image::Bitmap &layout() const { return *layout_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t rowsRead() const { return rowsRead_; }
    // True when the rows come from a bitmap holding the whole picture, which
    // layout() is then.
    virtual bool holdsWhole() const { return false; }

    // The resolution in dots per inch, 0 when not known: the layout's,
    // unless set here.
    int32_t xDpi() const { return xDpi_ >= 0 ? xDpi_ : layout_->record().xResolution; }
    int32_t yDpi() const { return yDpi_ >= 0 ? yDpi_ : layout_->record().yResolution; }
    bool hasResolution() const { return xDpi() > 0 && yDpi() > 0; }
    void setResolution(int32_t x, int32_t y) { xDpi_ = x, yDpi_ = y; }

    // The next row: the bitmap that holds it, in the layout's depth, and its
    // storage row. False when there is none, and failure() says why (naming
    // the input). Rows are many: the way to one costs no Status.
    bool next(const image::Bitmap *&bitmap, int32_t &index);
    const Status &failure() const { return failure_; }

    // A note about the input that did not stop its rows ("x.png: warning:
    // ..."), for the tool to show; empty when there is none.
    const std::string &warning() const { return warning_; }
    void setWarning(std::string text) { warning_ = std::move(text); }
    // A picture given whole though its input ended early (ReadOptions::
    // partial): the rows the input held, and why the rest is white; -1 while
    // every row is the input's.
    int32_t rowsKept() const { return rowsKept_; }
    const Status &cutShort() const { return cutShort_; }
    // What the reader tells of the file beyond the layout, such as a GEM
    // file's header kind and planes ("XIMG header, 4 planes"); may be empty.
    const std::string &kindText() const { return kindText_; }
    // The same for a copy of another source's rows.
    void carryOverFrom(const RowSource &from) {
        rowsKept_ = from.rowsKept_;
        cutShort_ = from.cutShort_;
        kindText_ = from.kindText_;
    }

protected:
    // As next(); on false, failure_ is set (fail() does both).
    virtual bool readRow(const image::Bitmap *&bitmap, int32_t &index) = 0;
    bool fail(Status s) {
        failure_ = std::move(s);
        return false;
    }

    const image::Bitmap *layout_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t rowsRead_ = 0;
    int32_t xDpi_ = -1, yDpi_ = -1;
    Status failure_;
    std::string warning_;
    int32_t rowsKept_ = -1;
    Status cutShort_;
    std::string kindText_;
};

// The rows of a bitmap that holds a whole picture (borrowed or owned).
class HeldRows : public RowSource {
public:
    explicit HeldRows(const image::Bitmap &bitmap);
    explicit HeldRows(image::Bitmap &&bitmap, MemoryBudget::Lease lease = {});
    bool holdsWhole() const override { return true; }

private:
    void describe();
    bool readRow(const image::Bitmap *&bitmap, int32_t &index) override;

    image::Bitmap owned_;
    MemoryBudget::Lease lease_;
    const image::Bitmap *held_;
};

// Reads every row of source (none read yet) into a bitmap that grows with
// the rows, taking the picture's size from the budget first, with
// `workBytes` more for what the writer will need beside it (one lease for
// both, so that no conversion waits while it holds).
Status holdWhole(RowSource &source, const std::string &name, const ReadOptions &options,
                          std::unique_ptr<RowSource> &held, uint64_t workBytes = 0);

// A streaming reader's base: the layout bitmap is one row, filled again for
// every row.
class StreamedRows : public RowSource {
protected:
    // Sets the layout: one row of this width and depth. False when memory is
    // short.
    bool startRows(int32_t width, int32_t height, int32_t bits);
    image::Bitmap row_;
};

} // namespace cli
