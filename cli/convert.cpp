#include "cli/convert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/gem_writer.h"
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

struct PbmRows {
    std::FILE *out;
    size_t rowBytes;
    uint8_t lastMask; // the bits of the last byte inside the width
};

bool putPbmRow(void *context, const uint8_t *row, int32_t) {
    const auto &p = *static_cast<const PbmRows *>(context);
    if (p.rowBytes == 0) return true;
    const auto last = static_cast<uint8_t>(row[p.rowBytes - 1] & p.lastMask);
    return std::fwrite(row, 1, p.rowBytes - 1, p.out) == p.rowBytes - 1 && std::fputc(last, p.out) != EOF;
}

// A one-plane GEM file to PBM, row by row as the filter delivers them: a set
// bit is black in both, so the rows go out as they are.
Status streamOnePlaneToPbm(const toolkit::FilterModule &filter, const std::string &in, const FileInfoRecord &info,
                           const std::string &path) {
    OutputFile out(path);
    if (Status s = out.openStream(); !s.ok()) return s;
    const std::string head = "P4\n" + std::to_string(info.width) + " " + std::to_string(info.height) + "\n";
    PbmRows rows{out.stream(), (static_cast<size_t>(info.width) + 7) / 8,
                 static_cast<uint8_t>(info.width % 8 ? 0xFF00 >> (info.width % 8) : 0xFF)};
    if (std::fwrite(head.data(), 1, head.size(), rows.out) != head.size())
        return Status::failure(FLT_WRITE_INCOMPLETE, path, std::strerror(errno));
    if (Status s = toolkit::streamGem(filter, in, info, putPbmRow, &rows); !s.ok()) {
        if (s.code == FLT_WRITE_INCOMPLETE) return Status::failure(FLT_WRITE_INCOMPLETE, path, std::strerror(errno));
        return s;
    }
    if (Status s = out.closeStream(); !s.ok()) return s;
    return out.commit();
}

bool readPbmRow(void *context, uint8_t *row, int32_t) { return static_cast<RawPbmReader *>(context)->readRow(row); }

// A raw PBM to a GEM file, row by row: a set bit is black in both.
Status streamRawPbmToGem(const toolkit::FilterModule &filter, RawPbmReader &pbm, const std::string &in,
                         const std::string &path, const ConvertOptions &options) {
    OutputFile out(path);
    if (Status s = out.reserve(); !s.ok()) return s;
    const int32_t dpi = options.dpi > 0 ? options.dpi : toolkit::kDefaultDpi;
    Status s = toolkit::saveGemRows(filter, out.temporaryPath(), pbm.width(), pbm.height(), dpi, readPbmRow, &pbm, path);
    if (s.code == FLT_FILE_TRUNCATED) return Status::failure(FLT_FILE_TRUNCATED, in, "file ends before the last row");
    if (!s.ok()) return s;
    return out.commit();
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
    if (format == Format::img && options.planes != 1) {
        if (Status s = out.openStream(); !s.ok()) return s;
        const bool dither = options.mono.method == toolkit::MonoMethod::dither;
        if (Status s = writeGemImage(bitmap, options.planes, dither, out.stream(), path); !s.ok()) return s;
        if (Status s = out.closeStream(); !s.ok()) return s;
        return out.commit();
    }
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
    if (*from == Format::img && *to == Format::pbm && filter != nullptr) {
        // Pages of one plane need not be held whole on their way to PBM.
        FileInfoRecord info{};
        if (Status s = toolkit::probeGem(*filter, in, info); !s.ok()) return s;
        if (info.bitsPerPixel == 1) return streamOnePlaneToPbm(*filter, in, info, out);
    }
    if (*from == Format::pbm && *to == Format::img && filter != nullptr && options.planes <= 1) {
        RawPbmReader pbm;
        bool raw = false;
        if (Status s = pbm.open(in, raw); !s.ok()) return s;
        if (raw) return streamRawPbmToGem(*filter, pbm, in, out, options);
    }
    Bitmap bitmap;
    if (Status s = readImage(filter, *from, in, bitmap); !s.ok()) return s;
    return writeImage(filter, *to, out, bitmap, options);
}

} // namespace cli
