// The Windows tests' host: the test support the Linux tests use (scratch
// files, whole loads and saves), over the filter DLL loaded with
// LoadLibrary, GEM images built byte by byte, and SHA-256 from the system's
// bcrypt.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gemimg/gemimg.h"
#include "support/filter_module.h"
#include "support/save_host.h"
#include "tavcore/tavcore.h"

namespace windows_tests {

using testing_support::Bytes;

// gemimg-filter.dll, found as a host finds it (beside the program), loaded
// once per process by testing_support::filter(); aborts the program if it
// cannot be loaded. Its handle is the HMODULE.
using testing_support::filter;
inline HMODULE filterModule() { return static_cast<HMODULE>(filter().handle); }

// Scratch folders and whole files as the Linux tests have them; a path
// for the filter is its narrow string (path(name).string()).
using testing_support::readFile;
using testing_support::ScratchDir;

// An image with an 8-word header: version 1, planes, pattern length 1, the
// pixel sizes, width and height, then the records.
Bytes image(uint16_t planes, uint16_t pixelWidth, uint16_t pixelHeight, uint16_t width, uint16_t height,
            const Bytes &records);

// Whole loads and their pictures as the Linux tests have them.
using testing_support::LoadOptions;
using testing_support::LoadOutcome;
using testing_support::loadImage;
using testing_support::rowBytes;
using testing_support::sha256Hex; // from the system's bcrypt here
using testing_support::toRgb;

// The save host the Linux tests use too: one-bit rows held in memory.
using testing_support::SaveHost;

using testing_support::saveWith;

} // namespace windows_tests
