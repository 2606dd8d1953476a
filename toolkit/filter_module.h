// The filter module, loaded the way the toolkit loads every format filter:
// dlopen, its four entry points looked up by name, the attach notification
// after loading and the detach notification before unloading.
#pragma once

#include <memory>
#include <string>

#include "gemimg/gemimg.h"

namespace toolkit {

// The environment setting that names the module file, overriding the search.
inline constexpr const char *kFilterEnv = "GEMIMG_FILTER";
inline constexpr const char *kFilterFileName = "libgemimg-filter.so";
#ifndef GEMIMG_FILTER_RELATIVE_DIR
#define GEMIMG_FILTER_RELATIVE_DIR "../lib/gemimg"
#endif
// Where an installed tool finds the module, from the folder it runs from.
inline constexpr const char *kFilterInstallDir = GEMIMG_FILTER_RELATIVE_DIR;

class FilterModule {
public:
    // Loads the module at path. On failure returns null and sets error to a
    // message naming the path.
    static std::unique_ptr<FilterModule> open(const std::string &path, std::string &error);

    // A filter linked into the program rather than loaded: its four entry
    // points, attached now and detached when the object goes. Null when the
    // attach notification fails.
    static std::unique_ptr<FilterModule> linked(FltNotifyFn notify, FltInfoFn info, FltLoadFn load, FltSaveFn save);

    // Where the toolkit finds the module: $GEMIMG_FILTER when set and not
    // empty, else libgemimg-filter.so in the folder of the running
    // executable, else in kFilterInstallDir from there (the installed
    // layout, bin/ and lib/gemimg/).
    static std::string defaultPath();

    ~FilterModule();
    FilterModule(const FilterModule &) = delete;
    FilterModule &operator=(const FilterModule &) = delete;

    const std::string &path() const { return path_; }
    int32_t info(ProbeRecord *probe) const { return info_(probe); }
    int32_t load(LoadRecord *load) const { return load_(load); }
    int32_t save(SaveRecord *save) const { return save_(save); }

private:
    FilterModule() = default;

    std::string path_;
    void *handle_ = nullptr;
    FltNotifyFn notify_ = nullptr;
    FltInfoFn info_ = nullptr;
    FltLoadFn load_ = nullptr;
    FltSaveFn save_ = nullptr;
};

} // namespace toolkit
