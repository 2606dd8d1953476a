// The part of libimagequant's C interface (soname libimagequant.so.0) that
// the command calls. The command loads the library when it first reduces
// colours, so building it needs no libimagequant headers; where they are
// installed, quantize.cpp checks these declarations against them.
#pragma once

#include <cstddef>

namespace cli::imagequant {

extern "C" {
struct Attr;
struct Image;
struct Result;

// liq_error: 0 is success; the others are reasons for failing.
using Error = int;
constexpr Error kOk = 0;
constexpr Error kOutOfMemory = 101;

struct Colour {
    unsigned char r, g, b, a;
};
struct Palette {
    unsigned int count;
    Colour entries[256];
};

using AttrCreate = Attr *(*)();
using AttrDestroy = void (*)(Attr *);
using SetMaxColors = Error (*)(Attr *, int);
using ImageCreateRgba = Image *(*)(const Attr *, const void *, int, int, double);
using ImageDestroy = void (*)(Image *);
using ImageQuantize = Error (*)(Image *, Attr *, Result **);
using ResultDestroy = void (*)(Result *);
using SetDitheringLevel = Error (*)(Result *, float);
using WriteRemappedImage = Error (*)(Result *, Image *, void *, size_t);
using GetPalette = const Palette *(*)(Result *);
}

} // namespace cli::imagequant
