// The headers GEM files start with, as the magics of other programs
// (gdk-pixbuf's signature, GIMP's magic) spell them: version, header length
// in words and planes, the pattern length's high byte 0, and for the tagged
// kinds their tag at byte 16 (XIMG with colour model 0 at byte 20;
// HyperPaint with the word 0x0080 there).
#pragma once

#include <array>
#include <cstdint>

namespace gemimg_integrations {

enum class SignatureKind : uint8_t { plain, ximg, sttt, timg, hyperPaint };

struct HeaderSignature {
    SignatureKind kind;
    uint16_t version;
    uint16_t words;
    uint16_t planes;
};

constexpr HeaderSignature ximg(uint16_t version, uint16_t words, uint16_t planes) {
    return {SignatureKind::ximg, version, words, planes};
}

// The tagged kinds first: they are the surer matches.
constexpr std::array kHeaderSignatures{
    ximg(1, 11, 1), ximg(1, 11, 2), ximg(1, 11, 4), ximg(1, 11, 8), ximg(1, 11, 16), ximg(1, 11, 24),
    ximg(1, 11, 32), ximg(1, 17, 1), ximg(1, 23, 2), ximg(1, 59, 4), ximg(1, 779, 8),
    ximg(2, 11, 1), ximg(2, 11, 2), ximg(2, 11, 4), ximg(2, 11, 8), ximg(2, 11, 16), ximg(2, 11, 24),
    ximg(2, 11, 32), ximg(2, 17, 1), ximg(2, 23, 2), ximg(2, 59, 4), ximg(2, 779, 8),
    HeaderSignature{SignatureKind::sttt, 1, 27, 1}, HeaderSignature{SignatureKind::sttt, 1, 27, 2},
    HeaderSignature{SignatureKind::sttt, 1, 27, 4},
    HeaderSignature{SignatureKind::timg, 3, 14, 15}, HeaderSignature{SignatureKind::timg, 3, 14, 16},
    HeaderSignature{SignatureKind::hyperPaint, 1, 25, 1}, HeaderSignature{SignatureKind::hyperPaint, 1, 25, 2},
    HeaderSignature{SignatureKind::hyperPaint, 1, 25, 4},
    HeaderSignature{SignatureKind::plain, 1, 8, 1}, HeaderSignature{SignatureKind::plain, 1, 8, 2},
    HeaderSignature{SignatureKind::plain, 1, 8, 4}, HeaderSignature{SignatureKind::plain, 1, 8, 8},
    HeaderSignature{SignatureKind::plain, 1, 9, 1}, HeaderSignature{SignatureKind::plain, 1, 9, 2},
    HeaderSignature{SignatureKind::plain, 1, 9, 4}, HeaderSignature{SignatureKind::plain, 1, 9, 8},
};

constexpr bool isTagged(const HeaderSignature &s) {
    return s.kind == SignatureKind::ximg || s.kind == SignatureKind::sttt || s.kind == SignatureKind::timg;
}

} // namespace gemimg_integrations
