// Reads one GEM file through the Qt plugin with the process's data held to
// what it uses once Qt and the plugin are loaded, plus a few MB. Exits 0
// when the read fails for the file's own reason (it is cut short, or beyond
// the limits) and not for want of memory; prints Qt's messages.
// Usage: bounded_read FILE

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QtGlobal>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gemimg/codec.h"

namespace {

constexpr unsigned long kSlackBytes = 16ul << 20;

// The process's data segment and private mappings now (VmData), in bytes.
unsigned long dataInUse() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmData:") {
            unsigned long kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

QString messages;

void keep(QtMsgType, const QMessageLogContext &, const QString &text) { messages += text + "\n"; }

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (!QImageReader::supportedImageFormats().contains("img")) {
        std::fprintf(stderr, "the plugin is not loaded\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]), "img");
    rlimit before{};
    if (getrlimit(RLIMIT_DATA, &before) != 0) return 2;
    const rlimit bounded{dataInUse() + kSlackBytes, before.rlim_max};
    if (setrlimit(RLIMIT_DATA, &bounded) != 0) return 2;
    qInstallMessageHandler(keep);
    QImage image;
    const bool ok = reader.read(&image);
    qInstallMessageHandler(nullptr);
    // The end of the process (and a sanitizer's leak check) needs room again.
    setrlimit(RLIMIT_DATA, &before);
    std::fprintf(stderr, "%s", messages.toLocal8Bit().constData());
    if (ok) return 1;
    const bool ownReason = messages.contains(QLatin1String(gemimg_strerror(GEMIMG_ETRUNCATED))) ||
                           messages.contains(QLatin1String(gemimg_strerror(GEMIMG_ELIMITS)));
    return ownReason ? 0 : 1;
}
