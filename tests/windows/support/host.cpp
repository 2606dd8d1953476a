/*
 * Loads gemimg-filter.dll, hashes byte buffers through bcrypt and builds small images for the
 * Windows tests. The first call of filter() runs open(), which resolves the four entry points
 * through entry() and symbol(); later calls return the same static record. A DLL that does not
 * load or lacks a name aborts the program, so callers need no null checks.
 */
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

// The cast checks nothing: Fn must match the signature and calling convention of the exported
// function.
template <typename Fn> Fn entry(HMODULE module, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(symbol(module, name)));
}

gemimg_fixtures::FilterEntryPoints open() {
    gemimg_fixtures::FilterEntryPoints dll{};
    const HMODULE module = LoadLibraryA("gemimg-filter.dll");
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load gemimg-filter.dll: error %lu\n", GetLastError());
        std::abort();
    }
    dll.handle = module;
    dll.notify = entry<FltNotifyFn>(module, "fltNotify");
    dll.info = entry<FltInfoFn>(module, "fltInfo");
    dll.load = entry<FltLoadFn>(module, "fltLoad");
    dll.save = entry<FltSaveFn>(module, "fltSave");
    return dll;
}

} // namespace
} // namespace windows_tests

namespace testing_support {

const gemimg_fixtures::FilterEntryPoints &filter() {
    static const gemimg_fixtures::FilterEntryPoints dll = windows_tests::open();
    return dll;
}

// Once a step fails, ok stops the later ones, while the handles opened so far are still released.
std::string sha256Hex(const Bytes &bytes) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR digest[32] = {};
    bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    // With no hash object buffer given, bcrypt allocates and frees that memory itself.
    ok = ok && BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()),
                                             static_cast<ULONG>(bytes.size()), 0));
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    // The hash goes before the provider it was created from.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
    // This text can never equal a 64-digit digest, so a comparison with an expected hash fails
    // visibly.
    if (!ok) return "(bcrypt failed)";
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (UCHAR d : digest) {
        // High half first, in lower case: 0x3F becomes "3f".
        s += hex[d >> 4];
        s += hex[d & 15];
    }
    return s;
}

} // namespace testing_support

namespace windows_tests {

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

} // namespace windows_tests
