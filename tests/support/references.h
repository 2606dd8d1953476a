// The plain definitions the fast paths are checked against: the one-plane
// records written byte by byte, the fewest bytes any cut of a segment into
// records takes, and records decoded as the format defines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

} // namespace testing_support
