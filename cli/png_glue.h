// The glue between libpng and the tool: the loaded library, its error
// and memory callbacks, and the state they report into, shared by the PNG
// reader and writer.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <string>

#include "cli/png_library.h"
#include "cli/status.h"

namespace cli::libpng {

// Every call goes through the loaded table; the entry points of png_io.h
// make sure it is there (pngAvailable) before anything else runs.
inline const PngLibrary &lib() { return *pngLibrary(); }

// png_jmpbuf() through the table.
inline std::jmp_buf &jumpBuffer(png_structp png) {
    return *lib().png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf));
}

// What libpng's callbacks report, kept apart from the functions that call
// setjmp so that nothing is lost when libpng jumps back on an error.
struct PngState {
    std::string error;
    bool outOfMemory = false;
    std::FILE *file = nullptr;
    int writeError = 0; // errno of a failed write
};

// The error and warning callbacks: the message into the PngState, then back
// to the setjmp of the call; warnings are dropped.
[[noreturn]] void onError(png_structp png, png_const_charp message);
void onWarning(png_structp, png_const_charp);
// Memory from malloc; a failure is marked in the PngState.
png_voidp onMalloc(png_structp png, png_alloc_size_t size);
void onFree(png_structp, png_voidp p);
// Writes into the PngState's file; a failure keeps errno and ends the call.
void onWrite(png_structp png, png_bytep data, size_t length);
void onFlush(png_structp);

// A refusal when libpng or zlib cannot be loaded.
Status pngAvailable(const std::string &name);

} // namespace cli::libpng
