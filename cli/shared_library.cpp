/*
 * Thin wrappers over the dynamic loader that report a failed load as text.
 */
#include "cli/shared_library.h"

#include <dlfcn.h>

namespace cli {

void *openLibrary(const char *soname, std::string &why) {
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror() may return null, so the soname stands in as the reason.
        const char *error = dlerror();
        why = error != nullptr ? error : soname;
    }
    return library;
}

void *librarySymbol(void *library, const char *symbol) { return dlsym(library, symbol); }

void closeLibrary(void *library) { dlclose(library); }

} // namespace cli
