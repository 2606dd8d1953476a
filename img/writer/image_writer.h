// Writing whole images: the header, rows into scan lines, and the scan lines
// into records with line repeats.
//
// Depths written:
//   1 plane    plain header (a set bit is black) or XIMG with 2 entries
//   2, 4, 8    XIMG with 2^planes palette entries; planar lines, every plane
//              (width + 7) / 8 bytes, plane p giving bit p of the index
//   24 planes  XIMG of 11 words, no palette; a line is R, G, B bytes for
//              the width rounded up to 16 pixels, coded as one segment
//
// Palette levels go on the XIMG scale as (c * 1000 + 127) / 255, which a
// reader's (v * 255 + 500) / 1000 turns back into c for every byte.
//
// Nothing here allocates: the caller gives the storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/format.h"
#include "img/writer/byte_sink.h"
#include "img/writer/line_coder.h"

namespace gemimg {

inline constexpr uint32_t kTrueColourPlanes = 24;
inline constexpr uint32_t kTrueColourPatternLength = 3;
inline constexpr uint32_t kTrueColourHeaderWords = 11;
inline constexpr size_t kLineRepeatBytes = 4;
inline constexpr uint32_t kLineRepeatLimit = 255;

inline bool isWritablePlaneCount(uint32_t planes) {
    return planes == 1 || planes == 2 || planes == 4 || planes == 8 || planes == kTrueColourPlanes;
}

// An 8-bit level on the XIMG palette scale.
inline constexpr uint16_t ximgWord(uint8_t level) { return static_cast<uint16_t>((level * 1000u + 127u) / 255u); }

struct ImageFormat {
    uint32_t width = 0;  // 0..65535
    uint32_t height = 0; // 0..65535
    uint32_t planes = 1; // isWritablePlaneCount
    bool ximg = false;   // 1 plane: XIMG with the palette instead of a plain header; always for more
    Palette palette;     // for 1 to 8 planes with XIMG: entries past palette.size are written black
    uint32_t pixelWidth = 0;  // microns, 0..65535
    uint32_t pixelHeight = 0;
    uint32_t patternLength = 1; // 1 or more
};

// Bytes of the header this format has.
size_t headerBytesFor(const ImageFormat &format);
// Writes those bytes at out.
void writeHeader(const ImageFormat &format, uint8_t *out);

// How a scan line of this format is cut into segments.
LineLayout lineLayoutFor(const ImageFormat &format);

// Bytes of one row handed to rowToLine: indexes at `planes` bits a pixel,
// the leftmost in the high bits, or 3 bytes (R, G, B) a pixel for 24.
size_t packedRowBytes(uint32_t planes, uint32_t width);

// The scan line of one packed row. Bits past the width in a plane's last
// byte, and the pixels that round a true-colour line up to 16, are chosen to
// continue what comes before them, so that they cost no records of their own.
void rowToLine(const uint8_t *row, const ImageFormat &format, uint8_t *line);
// The same line, each pixel taken from the row one at a time: the plain form
// rowToLine is checked against. rowToLineWords is rowToLine without its
// vector path (SSE2, where the compiler targets it): what other machines
// run, checked on this one too.
void rowToLinePixelByPixel(const uint8_t *row, const ImageFormat &format, uint8_t *line);
void rowToLineWords(const uint8_t *row, const ImageFormat &format, uint8_t *line);

// The most bytes the records of one line take (segmentRecordBound a
// segment).
size_t lineRecordBound(const LineLayout &layout);

// Codes scan lines one after another. Equal lines in a row are held and
// written once behind a line repeat (00 00 FF n, up to 255 rows) wherever
// that is shorter than writing them all.
struct LineWriter {
    LineLayout layout;
    uint32_t patternLength = 1;
    bool repeats = true;
    uint8_t *held = nullptr; // the line being held, and the rows it stands for
    uint32_t heldRows = 0;
    uint8_t *next = nullptr; // where the next line goes
    LinePlan plan;
    // When the held line came coded (pushCodedLines): its records.
    bool heldCoded = false;
    uint8_t *heldRecords = nullptr; // lineRecordBound bytes
    size_t heldSize = 0;
};

// Storage for a LineWriter: the plan, two lines and the records of one.
size_t lineWriterWorkBytes(const ImageFormat &format);

// A writer over `storage` (lineWriterWorkBytes bytes, aligned for uint32_t).
LineWriter makeLineWriter(const ImageFormat &format, bool repeats, void *storage);

// Where the caller puts the next line (layout.lineBytes() bytes).
inline uint8_t *lineToFill(LineWriter &w) { return w.next; }

// Takes the line at lineToFill(w); may write records of earlier lines.
void pushLine(LineWriter &w, ByteSink &sink);

// Writes what is held. Call once after the last line.
void finishLines(LineWriter &w, ByteSink &sink);

// Lines coded away from the writer, on another thread say, and then handed
// to it in order: pushCodedLines writes the bytes that pushLine would have
// written for the same lines. A line equal to the one before it has no
// records of its own.
struct CodedLines {
    LineLayout layout;
    uint32_t capacity = 0; // lines there is room for
    uint32_t count = 0;    // lines filled
    uint8_t *lines = nullptr;   // capacity lines, one after another
    uint8_t *same = nullptr;    // per line: 1 when equal to the one before it
    size_t *ends = nullptr;     // per line: where its records end
    uint8_t *records = nullptr; // capacity * lineRecordBound bytes
    LinePlan plan;
};

// Storage for CodedLines of this format and capacity.
size_t codedLinesWorkBytes(const ImageFormat &format, uint32_t capacity);

// CodedLines over `storage` (codedLinesWorkBytes bytes, aligned for size_t),
// empty.
CodedLines makeCodedLines(const ImageFormat &format, uint32_t capacity, void *storage);

// Line i of c, filled by the caller before codeLines.
inline uint8_t *codedLine(CodedLines &c, uint32_t i) { return c.lines + i * c.layout.lineBytes(); }

// Plans and writes the records of the count lines filled.
void codeLines(CodedLines &c, uint32_t patternLength);

// Takes the coded lines in order, as pushLine takes lines; may write
// records of earlier lines.
void pushCodedLines(LineWriter &w, const CodedLines &c, ByteSink &sink);

} // namespace gemimg
