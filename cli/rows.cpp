/*
 * Hands out a picture's rows in order and, where a conversion needs it, gathers them into one
 * bitmap. RowSource::next does the counting and the end check, leaving each row to the derived
 * class's readRow. HeldRows serves rows from a complete bitmap, and holdWhole drains any other
 * source into such a HeldRows.
 */
#include "cli/rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace cli {

using image::Bitmap;

// A picture exactly at the limit passes: with 1000000, 1000 x 1000 gives an empty string and 1001
// x 1000 gives the message.
std::string pixelLimitText(uint64_t width, uint64_t height, uint64_t maxPixels) {
    if (maxPixels == 0 || width * height <= maxPixels) return {};
    return std::to_string(width) + " x " + std::to_string(height) + " pixels is more than the limit of " +
           std::to_string(maxPixels) + " pixels (see --max-pixels)";
}

// The count goes up only after readRow succeeds, so inside readRow rowsRead_ is the number of the
// row wanted, from 0.
bool RowSource::next(const Bitmap *&bitmap, int32_t &index) {
    if (rowsRead_ >= height_) return fail(Status::failure(Error::refused, "rows", "no row left"));
    if (!readRow(bitmap, index)) return false;
    ++rowsRead_;
    return true;
}

// The bitmap is borrowed and must outlive this object.
HeldRows::HeldRows(const Bitmap &bitmap) : held_(&bitmap) { describe(); }

// held_ points at the member owned_, not at the argument, which has been moved from. The lease
// stays with the pixels it accounts for.
HeldRows::HeldRows(Bitmap &&bitmap, MemoryBudget::Lease lease)
    : owned_(std::move(bitmap)), lease_(std::move(lease)), held_(&owned_) {
    describe();
}

void HeldRows::describe() {
    layout_ = held_;
    width_ = held_->width();
    height_ = held_->height();
}

bool HeldRows::readRow(const Bitmap *&bitmap, int32_t &index) {
    bitmap = held_;
    index = held_->storageIndex(rowsRead_);
    return true;
}

Status holdWhole(RowSource &source, const std::string &name, const ReadOptions &options,
                 std::unique_ptr<RowSource> &held, uint64_t workBytes) {
    const Bitmap &layout = source.layout();
    const int32_t width = source.width(), height = source.height(), bits = layout.bitsPerPixel();
    const size_t stride = image::strideFor(width, bits);
    const auto noMemory = [&] {
        return Status::failure(Error::memory, name,
                               "not enough memory for " + std::to_string(width) + " x " + std::to_string(height) +
                                   " pixels");
    };
    MemoryBudget::Lease lease;
    // Taken for the full height before any row is read, though the block itself grows in steps.
    if (options.budget != nullptr) lease = options.budget->take(stride * static_cast<uint64_t>(height) + workBytes);
    // The block grows with the rows decoded, not with the height the header
    // claims: a file that ends early takes only what it held.
    struct Free {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> block;
    size_t rows = 0; // room for this many
    // Bytes that carry pixels, rounded up: 10 pixels of 1 bit take 2. The rest of the stride is
    // zeroed below.
    const size_t bytes = (static_cast<size_t>(width) * static_cast<size_t>(bits) + 7) / 8;
    for (int32_t y = 0; y < height; ++y) {
        if (static_cast<size_t>(y) == rows) {
            // For 200 rows the room goes 64, 128, 200.
            const size_t more = std::min<size_t>(static_cast<size_t>(height), std::max<size_t>(64, 2 * rows));
            auto *grown = static_cast<uint8_t *>(std::realloc(block.get(), std::max<size_t>(stride * more, 1)));
            if (grown == nullptr) return noMemory();
            // realloc has already dealt with the old block, so it is let go without being freed
            // again.
            block.release();
            block.reset(grown);
            rows = more;
        }
        const Bitmap *from = nullptr;
        int32_t index = 0;
        if (!source.next(from, index)) return source.failure();
        uint8_t *to = block.get() + static_cast<size_t>(y) * stride;
        if (bytes > 0) std::memcpy(to, from->row(index), bytes);
        if (stride > bytes) std::memset(to + bytes, 0, stride - bytes);
    }
    // With no rows the loop allocates nothing, so one byte gives adopt a real pointer.
    if (height == 0) {
        block.reset(static_cast<uint8_t *>(std::calloc(1, 1)));
        if (!block) return noMemory();
    }
    Bitmap whole;
    // Once adopt succeeds the bitmap owns the block, so the pointer must give it up.
    if (!whole.adopt(block.get(), width, height, bits)) return noMemory();
    block.release();
    whole.setPalette(layout.palette());
    whole.setResolution(source.xDpi(), source.yDpi());
    held = std::make_unique<HeldRows>(std::move(whole), std::move(lease));
    held->setResolution(source.xDpi(), source.yDpi());
    held->setWarning(source.warning());
    held->carryOverFrom(source);
    return Status::success();
}

// The layout bitmap is one row high, so the picture's height is kept apart in height_.
bool StreamedRows::startRows(int32_t width, int32_t height, int32_t bits) {
    if (!row_.allocate(width, 1, bits)) return false;
    layout_ = &row_;
    width_ = width;
    height_ = height;
    return true;
}

} // namespace cli
