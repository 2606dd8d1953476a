// Qt's entry to the GEM handler: the formats "img" and "ximg" (MIME type
// image/x-gem), read and written. Qt finds the plugin in its imageformats
// folder; only its two entry symbols are exported.

#include <QImageIOPlugin>

#include "gem_handler.h"

namespace gemimg_qt {

class GemPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "gem.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override {
        if (format == "img" || format == "ximg") return CanRead | CanWrite;
        if (!format.isEmpty() || device == nullptr || !device->isOpen()) return {};
        Capabilities out;
        if (device->isReadable() && GemHandler::canRead(device)) out |= CanRead;
        return out;
    }

    QImageIOHandler *create(QIODevice *device, const QByteArray &format) const override {
        auto *handler = new GemHandler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("img") : format);
        return handler;
    }
};

} // namespace gemimg_qt

#include "gem_plugin.moc"
