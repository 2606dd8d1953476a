// What the loader, MIME and thumbnailer tests share beyond the plug-in tests'
// common inputs: pictures out of pixbufs, and the settings a child process
// that loads the loader needs.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>

#include "support/plugin_inputs.h"

namespace pixbuf_testing {

using testing_support::Bytes;
using testing_support::CodecPicture;
using testing_support::HeaderCase;
using testing_support::MagicInput;
using testing_support::NotGem;
using testing_support::Output;
using testing_support::SampleCase;
using testing_support::allSamples;
using testing_support::capture;
using testing_support::checkMagicAgainstProbe;
using testing_support::codecDecode;
using testing_support::diskImagesAndNoise;
using testing_support::magicInputs;
using testing_support::nearMisses;
using testing_support::quote;
using testing_support::sampleName;

// The pixbuf's pixels as packed RGB, 3 bytes a pixel, rows top first.
Bytes pixbufRgb(GdkPixbuf *pixbuf);

// Settings that a child process loading the loader needs (sanitizer
// runtimes), ready to go in front of a command; empty in a plain build.
std::string childEnvironment();

} // namespace pixbuf_testing
