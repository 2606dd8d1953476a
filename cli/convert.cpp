#include "cli/convert.h"

#include "cli/netpbm_io.h"
#include "cli/output_file.h"
#include "cli/png_io.h"
#include "toolkit/gem_file.h"

namespace cli {

using toolkit::Bitmap;
using toolkit::Status;

namespace {

Status unknownFormat(const std::string &path) {
    return Status::failure(FLT_WRONG_FORMAT, path, std::string("unknown format (the name must end in one of ") +
                                                       kFormatList + ")");
}

} // namespace

Status readImage(const toolkit::FilterModule *filter, Format format, const std::string &path, Bitmap &bitmap) {
    switch (format) {
    case Format::img:
        if (filter == nullptr) return Status::failure(FLT_INVALID_REQUEST, path, "the GEM filter is not loaded");
        return toolkit::loadGem(*filter, path, bitmap);
    case Format::png: return readPng(path, bitmap);
    default: return readNetpbm(path, bitmap);
    }
}

Status writeImage(const toolkit::FilterModule *filter, Format format, const std::string &path, Bitmap &bitmap,
                  const ConvertOptions &options) {
    if (!bitmap.hasResolution() && (format == Format::img || options.dpi > 0)) {
        const int32_t dpi = options.dpi > 0 ? options.dpi : toolkit::kDefaultDpi;
        bitmap.setResolution(dpi, dpi);
    }
    OutputFile out(path);
    if (format == Format::img) {
        if (filter == nullptr) return Status::failure(FLT_INVALID_REQUEST, path, "the GEM filter is not loaded");
        if (Status s = out.reserve(); !s.ok()) return s;
        if (Status s = toolkit::saveGem(*filter, out.temporaryPath(), bitmap, options.mono, path); !s.ok()) return s;
        return out.commit();
    }
    if (Status s = out.openStream(); !s.ok()) return s;
    Status written = format == Format::png ? writePng(out.stream(), bitmap, path)
                                           : writeNetpbm(out.stream(), format, bitmap, options.mono, path);
    if (!written.ok()) return written;
    if (Status s = out.closeStream(); !s.ok()) return s;
    return out.commit();
}

Status convertFile(const toolkit::FilterModule *filter, const std::string &in, const std::string &out,
                   const ConvertOptions &options) {
    const auto from = formatOfPath(in);
    if (!from) return unknownFormat(in);
    const auto to = formatOfPath(out);
    if (!to) return unknownFormat(out);
    Bitmap bitmap;
    if (Status s = readImage(filter, *from, in, bitmap); !s.ok()) return s;
    return writeImage(filter, *to, out, bitmap, options);
}

} // namespace cli
