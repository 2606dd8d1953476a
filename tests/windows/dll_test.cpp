// The filter DLL as the Windows loader sees it: what it exports, what it
// imports, and its entry point across loads, unloads and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "tavcore/tavcore.h"

using namespace windows_tests;

namespace {

const IMAGE_DATA_DIRECTORY &directory(HMODULE module, int entry) {
    const auto *base = reinterpret_cast<const uint8_t *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[entry];
}

// The names of a loaded module's exports, and how many exports it has in
// all (by name or by ordinal only).
std::vector<std::string> exportedNames(HMODULE module, DWORD &functions) {
    const auto *base = reinterpret_cast<const uint8_t *>(module);
    const IMAGE_DATA_DIRECTORY &dir = directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
    functions = 0;
    if (dir.Size == 0) return {};
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    const auto *names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    functions = exports->NumberOfFunctions;
    std::vector<std::string> out;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) out.emplace_back(reinterpret_cast<const char *>(base + names[i]));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> importedDlls(HMODULE module) {
    const auto *base = reinterpret_cast<const uint8_t *>(module);
    const IMAGE_DATA_DIRECTORY &dir = directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    std::vector<std::string> out;
    if (dir.Size == 0) return out;
    for (const auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name != 0; ++d)
        out.emplace_back(reinterpret_cast<const char *>(base + d->Name));
    return out;
}

bool isSystemDll(const std::string &name) {
    char system[MAX_PATH];
    const UINT n = GetSystemDirectoryA(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    const std::string path = std::string(system) + "\\" + name;
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(FilterDll, ExportsExactlyTheFourEntryPoints) {
    DWORD functions = 0;
    EXPECT_EQ(exportedNames(filterModule(), functions),
              (std::vector<std::string>{"fltInfo", "fltLoad", "fltNotify", "fltSave"}));
    EXPECT_EQ(functions, 4u) << "exports by ordinal only";
}

// The kernel DLL exports its operations and test controls, nothing of its
// inner working.
TEST(FilterDll, KernelExportsItsOperationsOnly) {
    HMODULE kernel = GetModuleHandleA("tavcore.dll");
    ASSERT_NE(kernel, nullptr);
    DWORD functions = 0;
    const std::vector<std::string> names = exportedNames(kernel, functions);
    EXPECT_EQ(names, (std::vector<std::string>{"tavAlloc", "tavCallCount", "tavClose", "tavFailNth", "tavFree",
                                               "tavInLiveBlock", "tavLiveAllocations", "tavLiveBytes",
                                               "tavLiveHandles", "tavOpen", "tavPeakBytes", "tavRead",
                                               "tavResetControls", "tavSeek", "tavSetPalette", "tavWrite"}));
    EXPECT_EQ(functions, names.size());
}

// No GCC run-time DLL needs to ship beside the filter: it imports the kernel
// DLL and DLLs of the system only, and so does the kernel DLL.
TEST(FilterDll, NeedsOnlyTheKernelAndSystemDlls) {
    const std::vector<std::string> filterImports = importedDlls(filterModule());
    EXPECT_NE(std::find_if(filterImports.begin(), filterImports.end(),
                           [](const std::string &n) { return lstrcmpiA(n.c_str(), "tavcore.dll") == 0; }),
              filterImports.end());
    for (const std::string &name : filterImports) {
        if (lstrcmpiA(name.c_str(), "tavcore.dll") != 0) {
            EXPECT_TRUE(isSystemDll(name)) << "gemimg-filter.dll needs " << name;
        }
    }
    for (const std::string &name : importedDlls(GetModuleHandleA("tavcore.dll")))
        EXPECT_TRUE(isSystemDll(name)) << "tavcore.dll needs " << name;
}

TEST(FilterDll, LoadHookAnswersEveryNotification) {
    for (uint32_t reason : {FLT_NOTIFY_PROCESS_ATTACH, FLT_NOTIFY_THREAD_ATTACH, FLT_NOTIFY_THREAD_DETACH,
                            FLT_NOTIFY_PROCESS_DETACH, 99})
        EXPECT_EQ(filter().notify(filterModule(), reason, nullptr), FLT_SUCCESS) << reason;
}

// The loader's process and thread notifications reach the entry point, which
// must accept them all: a refused process attach fails LoadLibrary. Threads
// that start and end while the DLL is loaded probe through it.
TEST(FilterDll, LoadsAndUnloadsWhileThreadsComeAndGo) {
    ScratchDir dir;
    const std::string file = dir.write("a.img", image(1, 85, 85, 16, 2, {0x02, 0x82})).string();
    const bool loadedBefore = GetModuleHandleA("gemimg-filter.dll") != nullptr;
    for (int round = 0; round < 3; ++round) {
        HMODULE module = LoadLibraryA("gemimg-filter.dll");
        ASSERT_NE(module, nullptr) << "error " << GetLastError();
        auto info = reinterpret_cast<FltInfoFn>(reinterpret_cast<void *>(GetProcAddress(module, "fltInfo")));
        ASSERT_NE(info, nullptr);
        std::vector<int32_t> results(4, 0);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < results.size(); ++t)
            threads.emplace_back([&, t] {
                FileInfoRecord fi{};
                const int32_t h = tavOpen(file.c_str(), TAV_O_BINARY | TAV_O_RDONLY, TAV_S_IREAD);
                ProbeRecord probe{0, h, &fi};
                results[t] = info(&probe) == FLT_SUCCESS && fi.width == 16 && fi.height == 2 ? 1 : 0;
                tavClose(h);
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(results, std::vector<int32_t>(4, 1));
        EXPECT_TRUE(FreeLibrary(module));
    }
    EXPECT_EQ(GetModuleHandleA("gemimg-filter.dll") != nullptr, loadedBefore) << "unloaded when its last user let go";
    EXPECT_EQ(tavLiveHandles(), 0);
}

} // namespace
