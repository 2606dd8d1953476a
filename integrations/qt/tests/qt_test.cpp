// The Qt plugin as Qt programs use it: QImageReader and QImageWriter with
// QT_PLUGIN_PATH at the build, on files, buffers and sequential devices,
// checked against the manifests' pictures and the codec.

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "gemimg/codec.h"
#include "support/plugin_inputs.h"

namespace {

using testing_support::Bytes;
using testing_support::CodecPicture;
using testing_support::SampleCase;
using testing_support::codecDecode;
using testing_support::coloursOf;
using testing_support::fewestPlanes;
using testing_support::readFile;
using testing_support::sha256Hex;

QByteArray toQt(const Bytes &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()));
}

Bytes fromQt(const QByteArray &bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The picture as packed RGB, 3 bytes a pixel.
Bytes rgbOf(const QImage &image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    Bytes out;
    const auto row = static_cast<size_t>(3 * rgb.width());
    for (int y = 0; y < rgb.height(); ++y) out.insert(out.end(), rgb.constScanLine(y), rgb.constScanLine(y) + row);
    return out;
}

// A sequential device that hands over its bytes a few at a time, as a pipe
// does.
class Trickle : public QIODevice {
public:
    Trickle(QByteArray bytes, qint64 step) : bytes_(std::move(bytes)), step_(step) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return bytes_.size() - at_ + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 size) override {
        const qint64 n = std::min({size, step_, qint64(bytes_.size()) - at_});
        std::copy_n(bytes_.constData() + at_, n, data);
        at_ += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 step_;
    qint64 at_ = 0;
};

struct Read {
    bool ok = false;
    QImage image;
    QByteArray format;
};

Read readFrom(QIODevice *device, const QByteArray &format = {}) {
    QImageReader reader(device, format);
    Read out;
    out.format = reader.format();
    out.ok = reader.read(&out.image);
    return out;
}

Read readBytes(const Bytes &bytes, const QByteArray &format = {}) {
    QBuffer buffer;
    buffer.setData(toQt(bytes));
    buffer.open(QIODevice::ReadOnly);
    return readFrom(&buffer, format);
}

int dotsPerMeter(uint32_t dpi) { return qRound(dpi / 0.0254); }

QImage::Format expectedFormat(uint32_t bitsPerPixel) {
    if (bitsPerPixel == 1) return QImage::Format_Mono;
    return bitsPerPixel <= 8 ? QImage::Format_Indexed8 : QImage::Format_RGB888;
}

TEST(QtPlugin, NamesItsFormatsAndMimeType) {
    const QList<QByteArray> reads = QImageReader::supportedImageFormats();
    const QList<QByteArray> writes = QImageWriter::supportedImageFormats();
    for (const char *key : {"img", "ximg"}) {
        EXPECT_TRUE(reads.contains(key)) << key;
        EXPECT_TRUE(writes.contains(key)) << key;
    }
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-gem"));
    EXPECT_TRUE(QImageWriter::supportedMimeTypes().contains("image/x-gem"));
    EXPECT_EQ(QImageReader::imageFormatsForMimeType("image/x-gem"), (QList<QByteArray>{"img", "ximg"}));
    QImageWriter writer;
    writer.setFormat("img");
    EXPECT_EQ(writer.supportedSubTypes(), (QList<QByteArray>{"1", "2", "4", "8", "24"}));
}

class QtSample : public testing::TestWithParam<SampleCase> {};

// Every sample from a file (format by content, then by name) and through
// a pipe, to the manifest's pixels and the codec's resolution.
TEST_P(QtSample, ReadsAsTheCodecDoes) {
    const SampleCase &s = GetParam();
    const Bytes bytes = readFile(s.file);
    const CodecPicture codec = codecDecode(bytes);
    QFile file(QString::fromStdString(s.file.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Read fromFile = readFrom(&file);
    if (codec.result != GEMIMG_OK) {
        EXPECT_FALSE(fromFile.ok);
        EXPECT_EQ(s.rgbSha256, "-");
        return;
    }
    ASSERT_TRUE(fromFile.ok);
    EXPECT_EQ(fromFile.format, "img");
    const QImage &image = fromFile.image;
    EXPECT_EQ(image.format(), expectedFormat(codec.bitsPerPixel));
    EXPECT_EQ(image.width(), int(codec.width));
    EXPECT_EQ(image.height(), int(codec.height));
    EXPECT_EQ(image.dotsPerMeterX(), dotsPerMeter(codec.xDpi));
    EXPECT_EQ(image.dotsPerMeterY(), dotsPerMeter(codec.yDpi));
    EXPECT_EQ(image.text("gemimg:rows"), QString::number(codec.height));
    const Bytes rgb = rgbOf(image);
    EXPECT_EQ(rgb, codec.rgb);
    if (s.rgbSha256 != "-") {
        EXPECT_EQ(sha256Hex(rgb), s.rgbSha256);
    }

    {
        QImageReader reader(QString::fromStdString(s.file.string()), "img");
        EXPECT_EQ(reader.size(), QSize(int(codec.width), int(codec.height)));
        EXPECT_EQ(reader.imageFormat(), expectedFormat(codec.bitsPerPixel));
        QImage named;
        ASSERT_TRUE(reader.read(&named));
        EXPECT_EQ(rgbOf(named), codec.rgb);
    }
    for (qint64 step : {1, 7, 4096}) {
        for (const QByteArray &format : {QByteArray(), QByteArray("img")}) {
            Trickle pipe(toQt(bytes), step);
            const Read piped = readFrom(&pipe, format);
            ASSERT_TRUE(piped.ok) << "step " << step << " format " << format.constData();
            EXPECT_EQ(piped.image.format(), image.format());
            EXPECT_EQ(rgbOf(piped.image), codec.rgb) << "step " << step;
        }
    }
}

// A thumbnail is made while decoding: the size asked for, in RGB, with
// the picture's mean colour.
TEST_P(QtSample, ScalesWhileDecoding) {
    const Bytes bytes = readFile(GetParam().file);
    const CodecPicture codec = codecDecode(bytes);
    if (codec.result != GEMIMG_OK) return;
    const QSize size(int(std::max(1u, codec.width / 3)), int(std::max(1u, codec.height / 3)));
    QBuffer buffer;
    buffer.setData(toQt(bytes));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "img");
    reader.setScaledSize(size);
    QImage thumb;
    ASSERT_TRUE(reader.read(&thumb));
    EXPECT_EQ(thumb.size(), size);
    EXPECT_EQ(thumb.format(), QImage::Format_RGB888);
    // Where the picture divides into whole boxes, the means agree closely.
    if (codec.width % 3 == 0 && codec.height % 3 == 0) {
        double whole[3] = {}, small[3] = {};
        const Bytes rgb = rgbOf(thumb);
        for (size_t i = 0; i < codec.rgb.size(); ++i) whole[i % 3] += codec.rgb[i];
        for (size_t i = 0; i < rgb.size(); ++i) small[i % 3] += rgb[i];
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(whole[c] / double(codec.rgb.size() / 3), small[c] / double(rgb.size() / 3), 0.6);
    }
}

// Every sample written back at auto and at each depth: the codec reads the
// same picture and resolution, at the depth asked for; a depth too small
// for the colours is refused.
TEST_P(QtSample, WritesBackAtEveryDepth) {
    const Bytes bytes = readFile(GetParam().file);
    const CodecPicture codec = codecDecode(bytes);
    if (codec.result != GEMIMG_OK) return;
    const Read original = readBytes(bytes, "img");
    ASSERT_TRUE(original.ok);
    const size_t colours = coloursOf(codec.rgb).size();
    for (const QByteArray &subType : {QByteArray(), QByteArray("1"), QByteArray("2"), QByteArray("4"),
                                     QByteArray("8"), QByteArray("24")}) {
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, "img");
        if (!subType.isEmpty()) writer.setSubType(subType);
        const bool written = writer.write(original.image);
        uint32_t planes = subType.toUInt();
        if (planes == 0) planes = original.image.format() == QImage::Format_RGB888 ? 24 : fewestPlanes(colours);
        if (planes < 24 && colours > (size_t{1} << planes)) {
            EXPECT_FALSE(written) << subType.constData();
            continue;
        }
        ASSERT_TRUE(written) << subType.constData() << ": " << writer.errorString().toStdString();
        const CodecPicture back = codecDecode(fromQt(out.data()));
        ASSERT_EQ(back.result, GEMIMG_OK) << subType.constData();
        EXPECT_EQ(back.planes, planes) << subType.constData();
        EXPECT_EQ(back.rgb, codec.rgb) << subType.constData();
        EXPECT_EQ(back.xDpi, codec.xDpi) << subType.constData();
        EXPECT_EQ(back.yDpi, codec.yDpi) << subType.constData();
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, QtSample, testing::ValuesIn(testing_support::allSamples()),
                         testing_support::sampleName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(QtSample);

TEST(QtPlugin, SamplesArePresent) { EXPECT_GT(testing_support::allSamples().size(), 100u); }

// Cut short: false, the rows there were kept and counted, white
// below, as the codec decodes the same bytes.
TEST(QtPlugin, TruncatedFilesKeepTheirRows) {
    const std::vector<SampleCase> samples = testing_support::allSamples();
    ASSERT_FALSE(samples.empty());
    std::set<uint32_t> planesSeen;
    for (const SampleCase &s : samples) {
        const Bytes whole = readFile(s.file);
        const CodecPicture full = codecDecode(whole);
        if (full.result != GEMIMG_OK || whole.size() > 16000 || !planesSeen.insert(full.bitsPerPixel).second) continue;
        // Every length through the header and the first rows, then a spread.
        for (size_t length = 0; length < whole.size(); length += length < 4096 ? 1 : 13) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            const CodecPicture codec = codecDecode(cut);
            for (qint64 step : {qint64(0), qint64(61)}) {
                Read got;
                if (step == 0) {
                    got = readBytes(cut, "img");
                } else {
                    Trickle pipe(toQt(cut), step);
                    got = readFrom(&pipe, "img");
                }
                const std::string where = s.name + " at " + std::to_string(length) + " step " + std::to_string(step);
                if (codec.result == GEMIMG_OK) {
                    // Only the padding after the last record was cut.
                    EXPECT_TRUE(got.ok) << where;
                    EXPECT_EQ(rgbOf(got.image), full.rgb) << where;
                    continue;
                }
                ASSERT_FALSE(got.ok) << where;
                if (codec.rows == 0) continue;
                ASSERT_FALSE(got.image.isNull()) << where;
                EXPECT_EQ(got.image.text("gemimg:rows"), QString::number(codec.rows)) << where;
                EXPECT_FALSE(got.image.text("gemimg:error").isEmpty()) << where;
                EXPECT_EQ(rgbOf(got.image), codec.rgb) << where;
            }
        }
    }
    EXPECT_GE(planesSeen.size(), 4u);
}

// Files that are not GEM images are not claimed by content, and refuse to
// read as "img"; headers near a GEM header refuse to read.
TEST(QtPlugin, RefusesWhatIsNotGem) {
    std::vector<testing_support::NotGem> others = testing_support::diskImagesAndNoise();
    for (testing_support::NotGem &d : testing_support::degasPictures()) others.push_back(std::move(d));
    for (const testing_support::NotGem &f : others) {
        QBuffer buffer;
        buffer.setData(toQt(f.bytes));
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        EXPECT_NE(reader.format(), "img") << f.name;
        EXPECT_FALSE(readBytes(f.bytes, "img").ok) << f.name;
    }
    for (const testing_support::HeaderCase &h : testing_support::nearMisses()) {
        EXPECT_FALSE(readBytes(h.bytes, "img").ok) << h.name;
        EXPECT_FALSE(readBytes(h.bytes).ok) << h.name;
    }
    EXPECT_FALSE(readBytes(Bytes{}, "img").ok);
}

// Bytes after the picture are left alone; a header with no pixels, or
// beyond the limits, reads as nothing.
TEST(QtPlugin, EdgesOfTheHeader) {
    const Bytes sample = testing_support::image(testing_support::HeaderFields{}, {0x80, 0x01, 0xA5});
    CodecPicture codec = codecDecode(sample);
    ASSERT_EQ(codec.result, GEMIMG_OK);
    Bytes trailing = sample;
    trailing.insert(trailing.end(), 1000, 0xAB);
    const Read withTail = readBytes(trailing);
    ASSERT_TRUE(withTail.ok);
    EXPECT_EQ(rgbOf(withTail.image), codec.rgb);

    testing_support::HeaderFields empty;
    empty.width = 0;
    EXPECT_FALSE(readBytes(testing_support::header(empty), "img").ok);
    testing_support::HeaderFields huge;
    huge.width = 65535;
    huge.height = 65535;
    huge.planes = 8;
    EXPECT_FALSE(readBytes(testing_support::header(huge), "img").ok);
}

// A picture whose colours come in 4 x 4 blocks scales down to one pixel a
// block of exactly that colour, and up as Qt's fast scaling does.
TEST(QtPlugin, ScaledSizeIsTheMeanOfEachBox) {
    QImage blocks(64, 32, QImage::Format_RGB888);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) blocks.setPixel(x, y, qRgb(x / 4 * 16, y / 4 * 32, (x / 4 + y / 4) % 2 * 255));
    QBuffer file;
    file.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&file, "img").write(blocks));
    for (const QSize size : {QSize(16, 8), QSize(128, 64)}) {
        QBuffer in;
        in.setData(file.data());
        in.open(QIODevice::ReadOnly);
        QImageReader reader(&in);
        reader.setScaledSize(size);
        QImage scaled;
        ASSERT_TRUE(reader.read(&scaled));
        ASSERT_EQ(scaled.size(), size);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                ASSERT_EQ(scaled.pixel(x, y), blocks.pixel(x * 64 / size.width(), y * 32 / size.height()))
                    << size.width() << " at " << x << "," << y;
    }
}

// The picture Qt hands over: Mono and indexed pictures keep their palette
// order where they fit, the rest go to 24 planes; unknown depths, and
// pictures too large for the format, are refused.
TEST(QtPlugin, WritesWhatQtHolds) {
    struct Case {
        const char *name;
        QImage::Format format;
        int colours;
        uint32_t planes;
    };
    const Case cases[] = {
        {"mono", QImage::Format_Mono, 2, 1},          {"monoLsb", QImage::Format_MonoLSB, 2, 1},
        {"indexed3", QImage::Format_Indexed8, 3, 2},   {"indexed16", QImage::Format_Indexed8, 16, 4},
        {"indexed17", QImage::Format_Indexed8, 17, 8}, {"indexed256", QImage::Format_Indexed8, 256, 8},
        {"rgb32", QImage::Format_RGB32, 5, 24},        {"argb", QImage::Format_ARGB32, 5, 24},
        {"grey", QImage::Format_Grayscale8, 9, 24},
    };
    for (const Case &c : cases) {
        QImage image(37, 11, c.format);
        if (c.format == QImage::Format_Indexed8 || c.format == QImage::Format_Mono ||
            c.format == QImage::Format_MonoLSB) {
            QVector<QRgb> table;
            for (int i = 0; i < c.colours; ++i) table.append(qRgb(i * 7 % 256, 255 - i, i * 13 % 256));
            image.setColorTable(table);
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 37; ++x) image.setPixel(x, y, uint((x * 5 + y * 3) % c.colours));
        } else {
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 37; ++x) image.setPixel(x, y, qRgb((x + y) % c.colours * 30, 200, 10));
        }
        image.setDotsPerMeterX(dotsPerMeter(100));
        image.setDotsPerMeterY(dotsPerMeter(72));
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        ASSERT_TRUE(QImageWriter(&out, "img").write(image)) << c.name;
        const CodecPicture back = codecDecode(fromQt(out.data()));
        ASSERT_EQ(back.result, GEMIMG_OK) << c.name;
        EXPECT_EQ(back.planes, c.planes) << c.name;
        EXPECT_EQ(back.rgb, rgbOf(image)) << c.name;
        EXPECT_EQ(back.xDpi, 100u) << c.name;
        EXPECT_EQ(back.yDpi, 72u) << c.name;
    }

    QImage page(20, 3, QImage::Format_RGB32);
    page.fill(Qt::white);
    page.setPixel(3, 1, qRgb(0, 0, 0));
    for (const char *key : {"img", "ximg"}) {
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, key);
        writer.setSubType("1");
        ASSERT_TRUE(writer.write(page)) << key;
        const Bytes bytes = fromQt(out.data());
        EXPECT_EQ(codecDecode(bytes).rgb, rgbOf(page)) << key;
        // Black and white go out as a plain header, except as "ximg".
        const bool tagged = bytes.size() > 20 && std::equal(bytes.begin() + 16, bytes.begin() + 20, "XIMG");
        EXPECT_EQ(tagged, std::string(key) == "ximg") << key;
    }

    for (const char *bad : {"3", "0", "16", "x"}) {
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, "img");
        writer.setSubType(bad);
        EXPECT_FALSE(writer.write(page)) << bad;
    }
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    EXPECT_FALSE(QImageWriter(&out, "img").write(QImage(65536, 1, QImage::Format_Mono)));
    EXPECT_FALSE(QImageWriter(&out, "img").write(QImage()));
}

// A 17-byte file whose header says 16384 x 16384 fails as truncated in a
// few MB: a child process reads it under a data limit.
TEST(QtPlugin, HugeHeaderFailsInFewMegabytes) {
    testing_support::ScratchDir dir;
    for (uint16_t planes : {uint16_t{1}, uint16_t{4}, uint16_t{8}, uint16_t{24}}) {
        testing_support::HeaderFields fields;
        fields.width = 16384;
        fields.height = 16384;
        fields.planes = planes;
        Bytes bytes = planes == 24 ? testing_support::ximgImage(fields, {}, {}) : testing_support::header(fields);
        if (planes != 24) {
            bytes.resize(16);
            bytes.push_back(0x80);
        }
        const auto file = dir.write("huge" + std::to_string(planes) + ".img", bytes);
        const testing_support::Output out =
            testing_support::capture(std::string(GEMIMG_BOUNDED_READ) + " " + testing_support::quote(file) + " 2>&1");
        EXPECT_EQ(out.status, 0) << planes << " planes: " << out.text;
    }
}

} // namespace

int main(int argc, char **argv) {
    // No display, and this build's plugin, whatever the environment says.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_PLUGIN_PATH", GEMIMG_QT_PLUGIN_PATH);
    QGuiApplication app(argc, argv);
    // The plugin says why a read fails; the tests check the outcome.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (!text.startsWith(QLatin1String("GEM image:")) && !text.startsWith(QLatin1String("libpng")))
            std::fprintf(stderr, "Qt %d: %s\n", int(type), text.toLocal8Bit().constData());
    });
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
