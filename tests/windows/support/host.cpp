#include "support/host.h"

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures/gem_file.h"

namespace fs = std::filesystem;

namespace windows_tests {
namespace {

FARPROC symbol(HMODULE module, const char *name) {
    FARPROC p = GetProcAddress(module, name);
    if (p == nullptr) {
        std::fprintf(stderr, "gemimg-filter.dll lacks %s\n", name);
        std::abort();
    }
    return p;
}

template <typename Fn> Fn entry(HMODULE module, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(symbol(module, name)));
}

FilterDll open() {
    FilterDll dll;
    dll.module = LoadLibraryA("gemimg-filter.dll");
    if (dll.module == nullptr) {
        std::fprintf(stderr, "cannot load gemimg-filter.dll: error %lu\n", GetLastError());
        std::abort();
    }
    dll.notify = entry<FltNotifyFn>(dll.module, "fltNotify");
    dll.info = entry<FltInfoFn>(dll.module, "fltInfo");
    dll.load = entry<FltLoadFn>(dll.module, "fltLoad");
    dll.save = entry<FltSaveFn>(dll.module, "fltSave");
    return dll;
}

} // namespace

const FilterDll &filter() {
    static const FilterDll dll = open();
    return dll;
}

Bytes image(uint16_t planes, uint16_t pixelWidth, uint16_t pixelHeight, uint16_t width, uint16_t height,
            const Bytes &records) {
    gemimg_fixtures::HeaderFields h;
    h.planes = planes;
    h.pixelWidth = pixelWidth;
    h.pixelHeight = pixelHeight;
    h.width = width;
    h.height = height;
    return gemimg_fixtures::image(h, records);
}

namespace {

int32_t keepRow(FileInfoRecord *info, BitmapRecord *bitmap, uint8_t *row, int32_t, int32_t, int32_t, int32_t) {
    auto *out = static_cast<LoadOutcome *>(bitmap->hostData);
    const size_t bytes = (static_cast<size_t>(info->width) * info->bitsPerPixel + 7) / 8;
    out->rows.emplace_back(row, row + bytes);
    return FLT_SUCCESS;
}

} // namespace

LoadOutcome loadImage(const std::string &file, int32_t readBufferSize, int32_t openFlags) {
    LoadOutcome out;
    const int32_t handle = tavOpen(file.c_str(), openFlags, TAV_S_IREAD);
    if (handle < 0) {
        out.infoResult = out.loadResult = FLT_OPEN_FAILED;
        return out;
    }
    ProbeRecord probe{0, handle, &out.info};
    out.infoResult = filter().info(&probe);
    tavClose(handle);
    if (out.infoResult != FLT_SUCCESS) {
        out.loadResult = out.infoResult;
        return out;
    }
    out.bitmap.width = out.info.width;
    out.bitmap.height = out.info.height;
    out.bitmap.bitsPerPixel = out.info.bitsPerPixel;
    out.bitmap.hostData = &out;
    LoadRecord load{file.c_str(), &out.bitmap, keepRow, 0, readBufferSize, &out.info};
    out.loadResult = filter().load(&load);
    out.bitmap.hostData = nullptr;
    return out;
}

Bytes toRgb(const LoadOutcome &o) {
    Bytes rgb;
    const int bits = o.info.bitsPerPixel;
    rgb.reserve(static_cast<size_t>(o.info.width) * o.rows.size() * 3);
    for (const Bytes &r : o.rows) {
        for (int x = 0; x < o.info.width; ++x) {
            const size_t bit = static_cast<size_t>(x) * bits;
            const unsigned v = (r[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            const PaletteEntry &e = o.bitmap.palette[v];
            rgb.insert(rgb.end(), {e.red, e.green, e.blue});
        }
    }
    return rgb;
}

std::string sha256Hex(const Bytes &bytes) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR digest[32] = {};
    bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    ok = ok && BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()),
                                             static_cast<ULONG>(bytes.size()), 0));
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) return "(bcrypt failed)";
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (UCHAR d : digest) {
        s += hex[d >> 4];
        s += hex[d & 15];
    }
    return s;
}

int32_t saveWith(SaveHost &host, const std::string &file, int32_t width, int32_t height, int32_t viewPerspective,
                 int32_t xResolution) {
    return testing_support::saveThrough(filter().save, host, file.c_str(), width, height, viewPerspective, xResolution);
}

} // namespace windows_tests
