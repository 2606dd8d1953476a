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
// Fewer than this many bytes is a short header.
inline constexpr size_t kProbeMinimum = 20;

enum class HeaderKind { none, plain, ximg };

// Classifies the first `size` bytes of a file (size >= kProbeMinimum).
// XIMG needs all kProbeBytes.
HeaderKind classifyHeader(const uint8_t *bytes, size_t size);

// Fills info from an accepted header.
void describeImage(const uint8_t *header, FileInfoRecord &info);

// fltInfo.
int32_t probeFile(ProbeRecord *probe);

} // namespace gemimg
