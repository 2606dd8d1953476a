// Libraries that the command loads when a conversion first needs them
// rather than linking them, so that starting it does not load them.
#pragma once

#include <string>

namespace cli {

// The library by its soname, loaded with every symbol bound at once and
// kept to itself; nullptr with the loader's reason in why. A library loaded
// once stays loaded: opening it again is cheap.
void *openLibrary(const char *soname, std::string &why);

// The address of symbol in a library from openLibrary(), or nullptr.
void *librarySymbol(void *library, const char *symbol);

// Lets go of a library from openLibrary().
void closeLibrary(void *library);

template <class Fn> bool bind(void *library, const char *symbol, Fn &fn) {
    fn = reinterpret_cast<Fn>(librarySymbol(library, symbol));
    return fn != nullptr;
}

} // namespace cli
