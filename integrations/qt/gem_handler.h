// The image handler behind Qt's "img" and "ximg" formats, over
// <gemimg/codec.h>.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>

#include <memory>

#include "gemimg/codec.h"

namespace gemimg_qt {

struct CodecFree {
    void operator()(gemimg_ctx *ctx) const { gemimg_ctx_free(ctx); }
};
using Codec = std::unique_ptr<gemimg_ctx, CodecFree>;

// What the codec has been handed from the device so far.
struct DeviceInput {
    QIODevice *device = nullptr;
    size_t total = 0;
    bool ended = false;
};

// Whether the first bytes of a file are a GEM image's, or could still be.
bool claimsGem(const QByteArray &head);

class GemHandler : public QImageIOHandler {
public:
    GemHandler() = default;
    GemHandler(const GemHandler &) = delete;
    GemHandler &operator=(const GemHandler &) = delete;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // Reads the header once, from the device's current position; the
    // result of gemimg_get_info (or of the limit check) is kept.
    int readHeader() const;
    QImage::Format nativeFormat() const;
    bool scaling() const;

    mutable Codec ctx_;
    mutable DeviceInput input_;
    mutable gemimg_info info_{};
    mutable bool headerRead_ = false;
    mutable int header_ = GEMIMG_OK;
    QSize scaledSize_;
    QByteArray subType_;
    bool done_ = false; // read has been called
};

} // namespace gemimg_qt
