/*
 * Brings a filter to the attached state, either from a shared library or from functions linked
 * into the program, and undoes that when the object goes. The destructor relies on two fields:
 * notify_ is set only while a detach is owed, and handle_ only when there is a library to close.
 * defaultPath() picks the file to open but loads nothing.
 */
#include "toolkit/filter_module.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>

#include "toolkit/status.h"

namespace toolkit {

std::unique_ptr<FilterModule> FilterModule::open(const std::string &path, std::string &error) {
    // Clears any older error, so the text read after a failure belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = "cannot load the GEM filter " + displayName(path) + ": " + (why ? displayName(why) : "unknown reason");
        return nullptr;
    }
    void *entries[4];
    const char *names[4] = {"fltNotify", "fltInfo", "fltLoad", "fltSave"};
    for (int i = 0; i < 4; ++i) {
        entries[i] = dlsym(handle, names[i]);
        if (entries[i] == nullptr) {
            error = "the GEM filter " + displayName(path) + " has no entry point " + names[i] +
                    " (is it a GEM filter module?)";
            // No FilterModule owns the handle yet, so it is closed by hand.
            dlclose(handle);
            return nullptr;
        }
    }
    // The constructor is private, which rules out make_unique. From here on the destructor closes
    // the handle on every return.
    std::unique_ptr<FilterModule> m(new FilterModule);
    m->path_ = path;
    m->handle_ = handle;
    m->notify_ = reinterpret_cast<FltNotifyFn>(entries[0]);
    m->info_ = reinterpret_cast<FltInfoFn>(entries[1]);
    m->load_ = reinterpret_cast<FltLoadFn>(entries[2]);
    m->save_ = reinterpret_cast<FltSaveFn>(entries[3]);
    if (m->notify_(handle, FLT_NOTIFY_PROCESS_ATTACH, nullptr) != FLT_SUCCESS) {
        error = "the GEM filter " + displayName(path) + " refused to start";
        m->notify_ = nullptr; // no detach for a module that did not attach
        return nullptr;
    }
    return m;
}

std::unique_ptr<FilterModule> FilterModule::linked(FltNotifyFn notify, FltInfoFn info, FltLoadFn load,
                                                   FltSaveFn save) {
    if (notify == nullptr || info == nullptr || load == nullptr || save == nullptr) return nullptr;
    std::unique_ptr<FilterModule> m(new FilterModule);
    m->path_ = "(linked in)";
    m->info_ = info;
    m->load_ = load;
    m->save_ = save;
    if (notify(nullptr, FLT_NOTIFY_PROCESS_ATTACH, nullptr) != FLT_SUCCESS) return nullptr;
    // Stored only after a successful attach, so a refused one sends no detach.
    m->notify_ = notify;
    return m;
}

// The detach must come first, because dlclose may unmap the code notify_ points to.
FilterModule::~FilterModule() {
    if (notify_) notify_(handle_, FLT_NOTIFY_PROCESS_DETACH, nullptr);
    if (handle_ != nullptr) dlclose(handle_);
}

std::string FilterModule::defaultPath() {
    const char *env = std::getenv(kFilterEnv);
    if (env != nullptr && *env != '\0') return env;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A name without a slash leaves the search to dlopen's own library path.
    if (ec) return kFilterFileName;
    const std::filesystem::path beside = exe.parent_path() / kFilterFileName;
    const std::filesystem::path installed = exe.parent_path() / kFilterInstallDir / kFilterFileName;
    // The installed copy is chosen only when none lies beside the program; with neither present,
    // the path beside it is returned and appears in the load error.
    if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec))
        return installed.lexically_normal().string();
    return beside.string();
}

} // namespace toolkit
