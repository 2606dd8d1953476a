/*
 * Builds the magic string that query in file-gem.cpp registers. gemMagic goes through the header
 * signatures, and test appends one triple for each condition, marked with "&" when the next must
 * hold too. The last condition of a signature has no mark, so the signatures are alternatives.
 */
#include "magic.h"

#include "gem_signatures.h"

namespace gemimg_gimp {

namespace {

void test(std::string &out, int offset, const char *type, const std::string &value, bool more) {
    if (!out.empty()) out += ',';
    out += std::to_string(offset) + (more ? "&," : ",") + type + "," + value;
}

const char *tagOf(gemimg_integrations::SignatureKind kind) {
    switch (kind) {
    case gemimg_integrations::SignatureKind::ximg: return "XIMG";
    case gemimg_integrations::SignatureKind::sttt: return "STTT";
    case gemimg_integrations::SignatureKind::timg: return "TIMG";
    default: return nullptr;
    }
}

} // namespace

std::string gemMagic() {
    using gemimg_integrations::SignatureKind;
    std::string out;
    for (const gemimg_integrations::HeaderSignature &s : gemimg_integrations::kHeaderSignatures) {
        const char *tag = tagOf(s.kind);
        // Kinds with a further test at offset 16 join the byte test to it; for the others that
        // byte ends the chain.
        const bool after = tag != nullptr || s.kind == SignatureKind::hyperPaint;
        test(out, 0, "short", std::to_string(s.version), true);
        test(out, 2, "short", std::to_string(s.words), true);
        test(out, 4, "short", std::to_string(s.planes), true);
        test(out, 6, "byte", "0", after);
        if (tag != nullptr) test(out, 16, "string", tag, s.kind == SignatureKind::ximg);
        if (s.kind == SignatureKind::ximg) test(out, 20, "short", "0", false);
        if (s.kind == SignatureKind::hyperPaint) test(out, 16, "short", "128", false);
    }
    return out;
}

} // namespace gemimg_gimp
