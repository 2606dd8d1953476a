#include "cli/rows.h"

#include <cstring>

namespace cli {

using toolkit::Bitmap;
using toolkit::Error;
using toolkit::Status;

std::string pixelLimitText(uint64_t width, uint64_t height, uint64_t maxPixels) {
    if (maxPixels == 0 || width * height <= maxPixels) return {};
    return std::to_string(width) + " x " + std::to_string(height) + " pixels is more than the limit of " +
           std::to_string(maxPixels) + " pixels (see --max-pixels)";
}

Status RowSource::next(const Bitmap *&bitmap, int32_t &index) {
    if (rowsRead_ >= height_) return Status::failure(Error::refused, "rows", "no row left");
    Status s = readRow(bitmap, index);
    if (s.ok()) ++rowsRead_;
    return s;
}

HeldRows::HeldRows(const Bitmap &bitmap) : held_(&bitmap) { describe(); }

HeldRows::HeldRows(Bitmap &&bitmap, MemoryBudget::Lease lease)
    : owned_(std::move(bitmap)), lease_(std::move(lease)), held_(&owned_) {
    describe();
}

void HeldRows::describe() {
    layout_ = held_;
    width_ = held_->width();
    height_ = held_->height();
}

Status HeldRows::readRow(const Bitmap *&bitmap, int32_t &index) {
    bitmap = held_;
    index = held_->storageIndex(rowsRead_);
    return Status::success();
}

Status holdWhole(RowSource &source, const std::string &name, const ReadOptions &options,
                 std::unique_ptr<RowSource> &held) {
    const Bitmap &layout = source.layout();
    const size_t stride = toolkit::strideFor(source.width(), layout.bitsPerPixel());
    MemoryBudget::Lease lease;
    if (options.budget != nullptr) lease = options.budget->take(stride * static_cast<uint64_t>(source.height()));
    Bitmap whole;
    if (!whole.allocate(source.width(), source.height(), layout.bitsPerPixel()))
        return Status::failure(Error::memory, name,
                               "not enough memory for " + std::to_string(source.width()) + " x " +
                                   std::to_string(source.height()) + " pixels");
    whole.setPalette(layout.palette());
    whole.setResolution(layout.record().xResolution, layout.record().yResolution);
    const size_t bytes = (static_cast<size_t>(source.width()) * static_cast<size_t>(layout.bitsPerPixel()) + 7) / 8;
    for (int32_t y = source.rowsRead(); y < source.height(); ++y) {
        const Bitmap *from = nullptr;
        int32_t index = 0;
        if (Status s = source.next(from, index); !s.ok()) return s;
        if (bytes > 0) std::memcpy(whole.imageRow(y), from->row(index), bytes);
    }
    held = std::make_unique<HeldRows>(std::move(whole), std::move(lease));
    held->setResolution(source.xDpi(), source.yDpi());
    return Status::success();
}

bool StreamedRows::startRows(int32_t width, int32_t height, int32_t bits) {
    if (!row_.allocate(width, 1, bits)) return false;
    layout_ = &row_;
    width_ = width;
    height_ = height;
    return true;
}

} // namespace cli
