// Reading: the header on the first question about the image, then the rows
// through the codec's stream API straight from the device, so pipes work as
// files do. Rows go into a block that grows with them; a QImage takes the
// block over at the end, and nothing the size of the picture exists before
// its first row. With a smaller scaled size, rows are averaged into the
// smaller picture as they arrive. A picture cut short keeps its rows, white
// below.
//
// Writing: one plane for two colours, the fewest planes that hold an indexed
// picture's colours, 24 planes for the rest; SubType asks for a depth, and a
// picture with more colours than the depth holds is refused.

#include "gem_handler.h"

#include "area_scaler.h"
#include "palette_picture.h"

#include <QIODevice>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QVector>
#include <QVariant>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace gemimg_qt {

namespace {

// Where Qt has no allocation limit of its own (Qt 5), pictures of more
// pixels than this are refused, as the gemimg command does.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 30;

// Enough of a file to judge its header by: the probe looks at no more.
constexpr qint64 kSniffBytes = 54;

// The codec's probe on the bytes there are.
int sniff(const QByteArray &head) {
    return gemimg_probe(head.constData(), static_cast<size_t>(head.size()), nullptr);
}

int readDevice(void *user, void *dest, size_t length, size_t *got) {
    auto &in = *static_cast<DeviceInput *>(user);
    *got = 0;
    const qint64 ask = static_cast<qint64>(std::min<size_t>(length, size_t{1} << 20));
    qint64 n = in.device->read(static_cast<char *>(dest), ask);
    if (n == 0 && in.device->isSequential() && !in.device->atEnd() && in.device->waitForReadyRead(30000))
        n = in.device->read(static_cast<char *>(dest), ask);
    if (n < 0) return in.device->atEnd() ? 0 : -1;
    if (n == 0) in.ended = true;
    *got = static_cast<size_t>(n);
    in.total += *got;
    return 0;
}

int writeDevice(void *user, const void *data, size_t length) {
    auto *device = static_cast<QIODevice *>(user);
    const auto size = static_cast<qint64>(length);
    return device->write(static_cast<const char *>(data), size) == size ? 0 : -1;
}

// The picture as a GEM file on the device.
int encodeImage(const gemimg_image &image, QIODevice *device) {
    return gemimg_encode_image(&image, nullptr, writeDevice, device);
}

void warn(const char *what, int result) { qWarning("GEM image: %s: %s", what, gemimg_strerror(result)); }

size_t strideOf(QImage::Format format, uint32_t width) {
    const size_t bits = format == QImage::Format_Mono ? 1 : format == QImage::Format_Indexed8 ? 8 : 24;
    return (width * bits + 31) / 32 * 4;
}

// True when an image of this size and format is one Qt's limits allow.
bool withinLimit(QImage::Format format, QSize size) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const int megabytes = QImageReader::allocationLimit();
    if (megabytes <= 0) return true;
    return strideOf(format, uint32_t(size.width())) * uint64_t(size.height()) <= uint64_t(megabytes) << 20;
#else
    (void)format;
    return uint64_t(size.width()) * uint64_t(size.height()) <= kDefaultMaxPixels;
#endif
}

void freeRows(void *data) { std::free(data); }

// Rows in one block that grows as they arrive, up to the picture's height.
class RowStore {
public:
    RowStore(size_t stride, uint32_t height) : stride_(stride), height_(height) {}
    ~RowStore() { std::free(data_); }
    RowStore(const RowStore &) = delete;
    RowStore &operator=(const RowStore &) = delete;

    // Row y, making room up to it; null when memory is short.
    uint8_t *row(uint32_t y) {
        if (y >= capacity_) {
            const uint32_t want = std::min(height_, std::max({y + 1, uint32_t{16}, 2 * capacity_}));
            auto *grown = static_cast<uint8_t *>(std::realloc(data_, stride_ * want));
            if (grown == nullptr) return nullptr;
            data_ = grown;
            capacity_ = want;
        }
        return data_ + stride_ * y;
    }

    // The whole block as an image; the image frees it.
    QImage take(uint32_t width, QImage::Format format) {
        if (row(height_ - 1) == nullptr) return QImage();
        uint8_t *data = data_;
        data_ = nullptr;
        QImage image(data, int(width), int(height_), static_cast<int>(stride_), format, freeRows, data);
        if (image.isNull()) std::free(data);
        return image;
    }

private:
    uint8_t *data_ = nullptr;
    size_t stride_;
    uint32_t height_;
    uint32_t capacity_ = 0;
};

struct Decoded {
    QImage image;      // null when there is nothing to show
    int result = GEMIMG_OK;
    uint32_t rows = 0; // rows of the file decoded completely
};

// 4-bit indexes, two a byte, spread to one a byte.
void spreadNibbles(const uint8_t *in, uint8_t *out, uint32_t width) {
    for (uint32_t x = width; x-- > 0;) out[x] = (in[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
}

// The picture as the file holds it: Format_Mono, Format_Indexed8 or
// Format_RGB888.
Decoded decodeNative(gemimg_ctx *ctx, const gemimg_info &info, QImage::Format format) {
    Decoded out;
    const size_t stride = strideOf(format, info.width);
    RowStore store(stride, info.height);
    std::vector<uint8_t> packed;
    if (info.bits_per_pixel == 4) packed.resize((size_t{info.width} + 1) / 2);
    out.result = gemimg_decode_start(ctx, GEMIMG_FMT_NATIVE);
    uint32_t y = 0;
    for (; out.result == GEMIMG_OK && y < info.height; ++y) {
        uint8_t *row = store.row(y);
        if (row == nullptr) {
            out.result = GEMIMG_ENOMEM;
            break;
        }
        if (packed.empty()) {
            out.result = gemimg_decode_row(ctx, row, stride);
        } else {
            out.result = gemimg_decode_row(ctx, packed.data(), packed.size());
            spreadNibbles(packed.data(), row, info.width);
        }
    }
    out.rows = gemimg_rows_decoded(ctx);
    if (out.rows == 0 && out.result != GEMIMG_OK) return out;
    if (out.result != GEMIMG_OK && out.result != GEMIMG_ENOMEM) {
        // The row the input ended in came back white: so are the rest.
        const uint8_t *white = store.row(out.rows);
        for (uint32_t below = out.rows + 1; white != nullptr && below < info.height; ++below) {
            uint8_t *row = store.row(below);
            if (row == nullptr) break;
            white = store.row(out.rows); // the block may have moved
            std::memcpy(row, white, stride);
        }
    }
    out.image = store.take(info.width, format);
    if (out.image.isNull()) return out;
    if (format != QImage::Format_RGB888) {
        uint32_t entries = info.palette_size;
        if (entries == 0 || entries > (1u << info.bits_per_pixel)) entries = 1u << info.bits_per_pixel;
        QVector<QRgb> table;
        for (uint32_t i = 0; i < entries; ++i)
            table.append(qRgb(info.palette[i][0], info.palette[i][1], info.palette[i][2]));
        out.image.setColorTable(table);
    }
    return out;
}

// The picture scaled down to size as RGB, each pixel the mean of the area it
// covers, made row by row; the smaller picture is made at the first row.
Decoded decodeScaledDown(gemimg_ctx *ctx, const gemimg_info &info, QSize size) {
    Decoded out;
    const auto width = uint32_t(size.width());
    const auto height = uint32_t(size.height());
    const size_t stride = strideOf(QImage::Format_RGB888, width);
    std::vector<uint8_t> source(size_t{3} * info.width);
    out.result = gemimg_decode_start(ctx, GEMIMG_FMT_RGB8);
    if (out.result == GEMIMG_OK) out.result = gemimg_decode_row(ctx, source.data(), source.size());
    out.rows = gemimg_rows_decoded(ctx);
    if (out.rows == 0) return out;
    RowStore store(stride, height);
    gemimg_integrations::Scaler scaler;
    uint8_t *pixels = store.row(height - 1) == nullptr ? nullptr : store.row(0);
    if (pixels == nullptr ||
        !gemimg_integrations::startScaler(scaler, {info.width, width}, {info.height, height})) {
        out.result = GEMIMG_ENOMEM;
        return out;
    }
    for (uint32_t y = 0;;) {
        gemimg_integrations::scaleRow(scaler, source.data(), pixels, stride);
        if (++y == info.height) break;
        out.result = gemimg_decode_row(ctx, source.data(), source.size());
        if (out.result != GEMIMG_OK) break;
    }
    out.rows = gemimg_rows_decoded(ctx);
    if (out.result != GEMIMG_OK) {
        gemimg_integrations::finishScaledWhite(scaler, pixels, stride);
        for (uint32_t y = scaler.made; y < height; ++y) std::memset(pixels + stride * y, 0xFF, 3 * size_t{width});
    }
    out.image = store.take(width, QImage::Format_RGB888);
    return out;
}

int dotsPerMeter(uint32_t dpi) { return static_cast<int>(std::lround(dpi * 10000.0 / 254.0)); }

uint32_t dotsPerInch(int dotsPerMeter) {
    return dotsPerMeter <= 0 ? 0 : static_cast<uint32_t>(std::lround(dotsPerMeter * 0.0254));
}

// 0 for no choice, else the planes SubType asks for; -1 for an unknown one.
int requestedPlanes(const QByteArray &subType) {
    if (subType.isEmpty()) return 0;
    for (int planes : {1, 2, 4, 8, 24})
        if (subType == QByteArray::number(planes)) return planes;
    return -1;
}

bool decisive(int result) { return result == GEMIMG_OK || result == GEMIMG_EUNSUPPORTED; }

} // namespace

// A header cut short in at least the eight header words is still claimed;
// the read then tells what is wrong.
bool claimsGem(const QByteArray &head) {
    const int result = sniff(head);
    return decisive(result) || (result == GEMIMG_ETRUNCATED && head.size() >= 16);
}

bool GemHandler::canRead(QIODevice *device) {
    if (device == nullptr) return false;
    // A sequential device may hand over less than there is at each look,
    // and the first bytes of a header may not yet tell.
    QByteArray head = device->peek(kSniffBytes);
    while (head.size() < kSniffBytes && !decisive(sniff(head))) {
        QByteArray more = device->peek(kSniffBytes);
        if (more.size() <= head.size()) break;
        head = std::move(more);
    }
    return claimsGem(head);
}

bool GemHandler::canRead() const {
    if (done_) return false;
    if (headerRead_) return header_ == GEMIMG_OK;
    return canRead(device());
}

int GemHandler::readHeader() const {
    if (headerRead_) return header_;
    headerRead_ = true;
    header_ = GEMIMG_EARG;
    if (device() == nullptr) return header_;
    ctx_.reset(gemimg_ctx_new());
    if (!ctx_) return header_ = GEMIMG_ENOMEM;
    input_ = DeviceInput{device()};
    gemimg_set_stream(ctx_.get(), readDevice, &input_);
    int result = gemimg_get_info(ctx_.get(), &info_);
    // Cut short inside its header, a file may look like a kind not read.
    if (result == GEMIMG_EUNSUPPORTED && input_.ended && input_.total < size_t{2} * info_.header_words)
        result = GEMIMG_ETRUNCATED;
    return header_ = result;
}

QImage::Format GemHandler::nativeFormat() const {
    if (info_.bits_per_pixel == 1) return QImage::Format_Mono;
    return info_.bits_per_pixel <= 8 ? QImage::Format_Indexed8 : QImage::Format_RGB888;
}

bool GemHandler::scaling() const {
    return scaledSize_.isValid() && !scaledSize_.isEmpty() &&
           scaledSize_ != QSize(int(info_.width), int(info_.height));
}

bool GemHandler::read(QImage *image) {
    if (done_ || image == nullptr) return false;
    const int header = readHeader();
    done_ = true;
    if (header != GEMIMG_OK) {
        warn("cannot read the header", header);
        return false;
    }
    if (info_.width == 0 || info_.height == 0) {
        qWarning("GEM image: the picture has no pixels (%u x %u)", info_.width, info_.height);
        return false;
    }
    const bool scaled = scaling();
    const QSize size = scaled ? scaledSize_ : QSize(int(info_.width), int(info_.height));
    if (!withinLimit(scaled ? QImage::Format_RGB888 : nativeFormat(), size)) {
        qWarning("GEM image: %s (%u x %u pixels)", gemimg_strerror(GEMIMG_ELIMITS), info_.width, info_.height);
        return false;
    }
    // Smaller pictures are made while decoding; larger ones as Qt's own fast
    // scaling makes them, from the whole picture.
    const bool down = size.width() <= int(info_.width) && size.height() <= int(info_.height);
    Decoded decoded =
        scaled && down ? decodeScaledDown(ctx_.get(), info_, size) : decodeNative(ctx_.get(), info_, nativeFormat());
    ctx_.reset();
    if (scaled && !down && !decoded.image.isNull())
        decoded.image = decoded.image.convertToFormat(QImage::Format_RGB888)
                            .scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (decoded.image.isNull()) {
        warn("cannot decode the picture", decoded.result == GEMIMG_OK ? GEMIMG_ENOMEM : decoded.result);
        return false;
    }
    decoded.image.setDotsPerMeterX(dotsPerMeter(info_.x_dpi));
    decoded.image.setDotsPerMeterY(dotsPerMeter(info_.y_dpi));
    decoded.image.setText(QStringLiteral("gemimg:rows"), QString::number(decoded.rows));
    if (decoded.result != GEMIMG_OK) {
        const QString message = QString::fromLatin1(gemimg_strerror(decoded.result));
        decoded.image.setText(QStringLiteral("gemimg:error"), message);
        qWarning("GEM image: %s (%u of %u rows)", gemimg_strerror(decoded.result), decoded.rows, info_.height);
    }
    *image = decoded.image;
    return decoded.result == GEMIMG_OK;
}

bool GemHandler::write(const QImage &source) {
    const int planes = requestedPlanes(subType_);
    if (planes < 0) {
        qWarning("GEM image: unknown depth \"%s\" (1, 2, 4, 8 or 24)", subType_.constData());
        return false;
    }
    if (source.isNull() || source.width() > 65535 || source.height() > 65535) {
        warn("cannot write the picture", GEMIMG_ELIMITS);
        return false;
    }
    const auto width = static_cast<uint32_t>(source.width());
    const auto height = static_cast<uint32_t>(source.height());
    const bool indexed = source.format() == QImage::Format_Indexed8 || source.format() == QImage::Format_Mono ||
                         source.format() == QImage::Format_MonoLSB;
    gemimg_integrations::EncoderInput input;
    QImage rgb;
    if (planes == 24 || (planes == 0 && !indexed)) {
        rgb = source.convertToFormat(QImage::Format_RGB888);
        input.image.bits_per_pixel = 24;
        input.image.width = width;
        input.image.height = height;
        input.image.rows = rgb.constBits();
        input.image.stride = static_cast<size_t>(rgb.bytesPerLine());
    } else {
        // Indexed pictures by their palette, the rest by their pixels.
        const QImage pixels = source.convertToFormat(indexed ? QImage::Format_Indexed8 : QImage::Format_RGB888);
        std::vector<gemimg_integrations::Colour> palette;
        for (QRgb c : pixels.colorTable())
            palette.push_back({uint8_t(qRed(c)), uint8_t(qGreen(c)), uint8_t(qBlue(c))});
        gemimg_integrations::PixelRows rows;
        rows.data = pixels.constBits();
        rows.stride = static_cast<size_t>(pixels.bytesPerLine());
        rows.width = width;
        rows.height = height;
        if (indexed) {
            rows.palette = palette.data();
            rows.paletteSize = palette.size();
        }
        gemimg_integrations::IndexedPicture picture;
        if (!gemimg_integrations::indexColours(rows, planes == 0 ? 256 : size_t{1} << planes, picture)) {
            qWarning("GEM image: the picture has more colours than %d planes hold", planes == 0 ? 8 : planes);
            return false;
        }
        const uint32_t bits = planes == 0 ? gemimg_integrations::fewestPlanes(picture.colours.size()) : uint32_t(planes);
        gemimg_integrations::packPicture(picture, bits, format() == "ximg", input);
    }
    input.image.x_dpi = dotsPerInch(source.dotsPerMeterX());
    input.image.y_dpi = dotsPerInch(source.dotsPerMeterY());
    const int result = encodeImage(input.image, device());
    if (result != GEMIMG_OK) {
        warn("cannot write the picture", result);
        return false;
    }
    return true;
}

QVariant GemHandler::option(ImageOption option) const {
    switch (option) {
    case Size:
        if (readHeader() != GEMIMG_OK) return {};
        return QSize(int(info_.width), int(info_.height));
    case ImageFormat:
        if (readHeader() != GEMIMG_OK) return {};
        return scaling() ? QImage::Format_RGB888 : nativeFormat();
    case ScaledSize: return scaledSize_;
    case SubType: return subType_;
    case SupportedSubTypes: return QVariant::fromValue(QList<QByteArray>{"1", "2", "4", "8", "24"});
    default: return {};
    }
}

void GemHandler::setOption(ImageOption option, const QVariant &value) {
    if (option == ScaledSize) scaledSize_ = value.toSize();
    if (option == SubType) subType_ = value.toByteArray();
}

bool GemHandler::supportsOption(ImageOption option) const {
    return option == Size || option == ImageFormat || option == ScaledSize || option == SubType ||
           option == SupportedSubTypes;
}

} // namespace gemimg_qt
