// libpng and zlib, loaded the first time a PNG is read or written. Most
// conversions never touch a PNG, and linking the two (with the maths
// library libpng brings) would cost every start of the command their
// loading; they stay shared libraries of the system all the same.
//
// The functions are called through the table, by their own names:
//     const PngLibrary &z = *pngLibrary();
//     z.png_write_row(png, row);
#pragma once

#include <png.h>
#include <zlib.h>

#include <string>

namespace cli {

// One list serves wherever the functions have to be gone through in turn: whoever expands it
// passes a macro as X, which is applied to one name after another. A libpng call made through the
// table needs its name here, or the member does not exist and the call does not compile. Names
// must be real functions, not macros: png_jmpbuf, for one, is a macro over png_set_longjmp_fn, so
// it is the function that is listed. Each line but the last ends in a backslash; a line added
// without one would cut the list short there.
#define GEMIMG_LIBPNG_FUNCTIONS(X)                                                                                 \
    X(png_create_info_struct)                                                                                      \
    X(png_create_read_struct_2)                                                                                    \
    X(png_create_write_struct_2)                                                                                   \
    X(png_destroy_read_struct)                                                                                     \
    X(png_destroy_write_struct)                                                                                    \
    X(png_error)                                                                                                   \
    X(png_get_PLTE)                                                                                                \
    X(png_get_bit_depth)                                                                                           \
    X(png_get_color_type)                                                                                          \
    X(png_get_current_pass_number)                                                                                 \
    X(png_get_current_row_number)                                                                                  \
    X(png_get_error_ptr)                                                                                           \
    X(png_get_image_height)                                                                                        \
    X(png_get_image_width)                                                                                         \
    X(png_get_io_ptr)                                                                                              \
    X(png_get_mem_ptr)                                                                                             \
    X(png_get_pHYs)                                                                                                \
    X(png_get_rowbytes)                                                                                            \
    X(png_get_tRNS)                                                                                                \
    X(png_get_valid)                                                                                               \
    X(png_init_io)                                                                                                 \
    X(png_longjmp)                                                                                                 \
    X(png_read_end)                                                                                                \
    X(png_read_image)                                                                                              \
    X(png_read_info)                                                                                               \
    X(png_read_row)                                                                                                \
    X(png_read_update_info)                                                                                        \
    X(png_set_IHDR)                                                                                                \
    X(png_set_PLTE)                                                                                                \
    X(png_set_bgr)                                                                                                 \
    X(png_set_chunk_cache_max)                                                                                     \
    X(png_set_chunk_malloc_max)                                                                                    \
    X(png_set_compression_level)                                                                                   \
    X(png_set_compression_strategy)                                                                                \
    X(png_set_filter)                                                                                              \
    X(png_set_interlace_handling)                                                                                  \
    X(png_set_keep_unknown_chunks)                                                                                 \
    X(png_set_longjmp_fn)                                                                                          \
    X(png_set_pHYs)                                                                                                \
    X(png_set_packing)                                                                                             \
    X(png_set_scale_16)                                                                                            \
    X(png_set_sig_bytes)                                                                                           \
    X(png_set_tRNS_to_alpha)                                                                                       \
    X(png_set_user_limits)                                                                                         \
    X(png_set_write_fn)                                                                                            \
    X(png_sig_cmp)                                                                                                 \
    X(png_write_chunk)                                                                                             \
    X(png_write_end)                                                                                               \
    X(png_write_info)                                                                                              \
    X(png_write_row)

// The compressing half of zlib and its checksums; inflate is absent because reading leaves
// decompression to libpng. The name deflateInit2_ keeps its underscore because deflateInit2 is a
// macro that adds the header's version string and sizeof(z_stream), so a call through the table
// has to pass these two itself. adler32_combine joins the checksums of two neighbouring pieces,
// given the length of the second, which lets pieces summed apart end in one zlib stream without
// going over their bytes again.
#define GEMIMG_ZLIB_FUNCTIONS(X)                                                                                   \
    X(adler32)                                                                                                     \
    X(adler32_combine)                                                                                             \
    X(deflate)                                                                                                     \
    X(deflateBound)                                                                                                \
    X(deflateEnd)                                                                                                  \
    X(deflateInit2_)                                                                                               \
    X(deflateParams)                                                                                               \
    X(deflateReset)

// Plain function pointers without initialisers: an object made by hand holds nothing callable
// until every member is set. Callers are therefore handed a pointer to const, and test that one
// pointer for null instead of each member. openPng() and writePng() ask pngAvailable() before
// their first call through lib(), and that order has to stay, since even the check of a file's
// signature goes through the table.
struct PngLibrary {
// Gives each member the exact type of the function declared in the headers, so a wrong argument is
// still caught at compile time: png_write_row becomes decltype(&::png_write_row) png_write_row.
// The operand of decltype is not evaluated, so naming the function here does not make the program
// link against its library. The leading :: is needed because the member has the function's own
// name; without it the name would change its meaning inside the struct.
#define GEMIMG_PNG_LIBRARY_MEMBER(f) decltype(&::f) f;
    // No semicolon follows, as the member macro brings one for each name. The two lists share a
    // single struct, 50 pointers from libpng and then 8 from zlib, so no name may stand in both or
    // be listed twice: the second member would be a redeclaration.
    GEMIMG_LIBPNG_FUNCTIONS(GEMIMG_PNG_LIBRARY_MEMBER)
    GEMIMG_ZLIB_FUNCTIONS(GEMIMG_PNG_LIBRARY_MEMBER)
#undef GEMIMG_PNG_LIBRARY_MEMBER
};

// The sonames loaded, the ones the headers built against belong to.
inline constexpr const char *kLibpngSoname = "libpng16.so.16";
// The number after .so is the binary interface, not the release, so any zlib that keeps this
// interface will do. It has to agree with zlib.h, because callers lay out z_stream as the header
// declares it and the library works on that same memory. The unnumbered libz.so would be a poor
// choice, as systems often install it only along with the headers.
inline constexpr const char *kZlibSoname = "libz.so.1";

// The table, filled the first time it is asked for and the same from then
// on; nullptr when either library cannot be loaded or lacks a function, with
// the reason in *why when why is given.
const PngLibrary *pngLibrary(std::string *why = nullptr);

} // namespace cli
