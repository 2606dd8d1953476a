// The scan lines of an image, one row at a time: a line repeat hands out the
// same line again for each row it stands for.
//
// The length of a 24-plane line is the file's own: 3 * (width rounded up to
// 16) bytes as one program writes them, 3 * (width rounded up to 8) as
// another does, and the header does not say which. Where the two differ,
// the records of the first lines decide. A length is rejected at the first
// record that crosses one of its line ends (runs on from one line into the
// next). The records are watched until a length is rejected, or until each
// length still standing has 8 whole lines or all its rows; if both stand
// then, the longer one is taken. When the input ends first, a length still
// standing is taken: the one whose rows are all there, else the longer. The
// lines decoded meanwhile are held (at most 8 of the longer length) and
// handed out once the length is known: the input is read once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/reader/byte_source.h"
#include "img/reader/decoder.h"

namespace gemimg {

// Lines of the longer length the choice between two lengths looks at.
inline constexpr uint32_t kDecidingLines = 8;
// Lines of either length that the held bytes can cover: the shorter length
// is more than half the longer one.
inline constexpr uint32_t kHeldLineSlots = 2 * kDecidingLines + 1;

// Bytes to hold while the line length of an image of this shape and height
// is decided: 0 when it has one length only.
size_t heldBytesFor(const LineShape &shape, uint32_t height);

struct LineReader {
    ByteSource *in = nullptr;
    LineShape shape;
    uint8_t *line = nullptr; // shape.lineBytes(), owned by the caller
    uint32_t repeats = 0;    // further rows the line in `line` stands for
    Carry carry;             // of records that run on (shape.runsOn)

    // Lines of two possible lengths (shape.narrowPlaneBytes != 0).
    enum class Held : uint8_t { none, deciding, handing };
    Held held = Held::none;
    uint8_t *heldBytes = nullptr; // heldBytesFor(shape, height), owned by the caller
    uint32_t height = 0;
    size_t filled = 0;            // bytes decoded into heldBytes
    uint32_t wholeLines = 0;      // whole lines of the chosen length among them
    uint32_t nextHeld = 0;        // the next of them to hand out
    uint8_t copies[kHeldLineSlots] = {}; // rows each held line stands for
    bool pending = false;         // a record whose first bytes are taken waits to go into the line
    uint8_t pendingCode = 0, pendingCount = 0;
    ReadStatus heldEnd = ReadStatus::ok; // how the input ended while lines were held
};

// A reader of the lines of `in`. Where the shape has two line lengths,
// `held` holds heldBytesFor(shape, height) bytes and `line` the longer
// length; otherwise `held` may be null.
LineReader makeLineReader(ByteSource &in, const LineShape &shape, uint8_t *line, uint8_t *held, uint32_t height);

// Makes `line` hold the planes of the next row. Anything but ok leaves the
// line's contents undefined. For records that run on, `line` must hold
// zeros before the first row. Once the line length is decided,
// r.shape.planeBytes is the one chosen.
ReadStatus nextLine(LineReader &r);

} // namespace gemimg
