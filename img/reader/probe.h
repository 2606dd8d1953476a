// Header probe: decides whether the first bytes of a file are a GEM IMG header
// this filter reads, and describes the image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gemimg/gemimg.h"

namespace gemimg {

// Bytes the probe reads: the 8 header words, the XIMG signature and its
// colour-model word.
inline constexpr size_t kProbeBytes = 22;
// Fewer than this many bytes is a short header. A plain header is all an
// image of no rows holds, and a tiny image may have fewer than 4 bytes of
// rows, so the 8 words are enough.
inline constexpr size_t kProbeMinimum = 16;

enum class HeaderKind { none, plain, ximg };

// Classifies the first `size` bytes of a file (size >= kProbeMinimum).
// XIMG needs all kProbeBytes.
HeaderKind classifyHeader(const uint8_t *bytes, size_t size);

// Fills info from an accepted header.
void describeImage(const uint8_t *header, FileInfoRecord &info);

// fltInfo.
int32_t probeFile(ProbeRecord *probe);

} // namespace gemimg
