// The plain definitions the fast paths are checked against: the one-plane
// records written byte by byte, the fewest bytes any cut of a segment into
// records takes, records decoded as the format defines them, and the plain
// decoder with the records it is checked on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "img/reader/decoder.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The one-plane records of a row, byte by byte: two equal bytes make a run
// (solid 00 or FF, else a pattern run of one byte), of at most 127 bytes
// from the left; every other byte goes into literals of at most 126 bytes.
// With invert every byte is complemented first.
Bytes referenceEncode(const Bytes &row, bool invert);

// The fewest bytes any sequence of records takes for the segment b, with
// patterns of p bytes: every record length tried.
size_t optimumRecordBytes(const Bytes &b, size_t p);

// Decodes records into exactly n bytes, with patterns of p bytes; false when
// they are malformed or do not end exactly at n.
bool decodeRecords(const Bytes &records, uint32_t p, size_t n, Bytes &out);

// Input in memory, delivered at most `chunk` bytes per refill, each refill
// in a block of its own and of exactly that size, so that reading past what
// a refill delivered is caught.
struct MemoryInput {
    Bytes data;
    size_t at = 0;
    int32_t chunk = 0;
    Bytes block;
    int refills = 0;
};

// The RefillFn over a MemoryInput.
ptrdiff_t refillFromMemory(void *context, const uint8_t **data);

// The decoder written the plain way (the fixtures' reference), a byte at a
// time over the whole input and plane by plane: the next line of shape from
// in at `at`, which moves past the records it took.
struct ReferenceLine {
    gemimg::ReadStatus status = gemimg::ReadStatus::ok;
    uint32_t copies = 1;
    Bytes line;
};
ReferenceLine referenceDecode(const Bytes &in, size_t &at, const gemimg::LineShape &shape);

// Records for lines of the given shape, plane by plane, of every kind and of
// lengths that end near the end of the plane; now and then one that runs
// past it and is cut.
Bytes randomRecords(std::mt19937 &rng, const gemimg::LineShape &shape, int lines);

} // namespace testing_support
