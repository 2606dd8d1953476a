// The planner's shortcuts against its plain form: planSegment, which takes
// stretches of plain bytes sixteen or eight at a time and the inside of runs
// in one go, and planSegmentWords (the same without the vector path) make
// every choice and cost that planSegmentByteByByte makes, on segments of
// every kind and length (rows of planes and of true colour up to 65,535
// pixels), every pattern length from 0 to 12, with runs of 00 and FF, runs of patterns of every length and runs
// that end at the record limits. planLine over several segments, some equal
// to others, makes their plans one after another.
#include <algorithm>
#include <cstring>

#include "differential/checks.h"
#include "fixtures/picture_rows.h"
#include "img/writer/line_coder.h"

namespace differential {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kLimits[] = {1, 2, 7, 8, 9, 15, 16, 17, 126, 127, 128, 129, 254, 255, 256, 257, 381, 510, 765};

// Runs and patterns on a small alphabet, so that bytes near one another are
// often equal, and runs and pattern runs end on every byte of a word.
Bytes edgeSegment(std::mt19937 &rng, size_t n) {
    const uint8_t alphabet[] = {0x00, 0xFF, 0x55, 0xAA, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    const auto pick = [&] { return alphabet[rng() % std::size(alphabet)]; };
    Bytes b;
    b.reserve(n + 8 * 765);
    while (b.size() < n) {
        const size_t len = rng() % 3 ? 1 + rng() % 40 : kLimits[rng() % std::size(kLimits)] + rng() % 3;
        switch (rng() % 4) {
        case 0: b.insert(b.end(), len, pick()); break; // a run
        case 1: {
            // A pattern of 1 to 8 bytes, whole or cut off.
            uint8_t unit[8];
            const size_t width = 1 + rng() % 8;
            for (size_t i = 0; i < width; ++i) unit[i] = pick();
            const size_t bytes = rng() % 2 ? len * width : len;
            for (size_t i = 0; i < bytes; ++i) b.push_back(unit[i % width]);
            break;
        }
        case 2:
            for (size_t i = 0; i < len; ++i) b.push_back(pick());
            break;
        default:
            for (size_t i = 0; i < len; ++i) b.push_back(static_cast<uint8_t>(rng()));
        }
    }
    b.resize(n);
    return b;
}

Bytes pickSegment(std::mt19937 &rng, size_t n) {
    if (rng() % 2) return edgeSegment(rng, n);
    return gemimg_fixtures::pictureRow(static_cast<gemimg_fixtures::RowKind>(rng() % gemimg_fixtures::kRowKinds), rng, n);
}

// The bytes of a segment: a plane of a row, a true-colour line, or short.
size_t pickLength(std::mt19937 &rng) {
    switch (rng() % 4) {
    case 0: return rng() % 300;
    case 1: return (pickWidth(rng) + 7) / 8;
    case 2: return 3 * ((size_t{pickWidth(rng)} + 15) / 16 * 16);
    default: return kLimits[rng() % std::size(kLimits)] + rng() % 17;
    }
}

} // namespace

std::string checkPlanner(uint64_t seed) {
    std::mt19937 rng = caseRandom(seed);
    const auto p = static_cast<uint32_t>(rng() % 4 ? 1 + rng() % 3 : rng() % 13);
    const uint32_t count = rng() % 3 ? 1 : 1 + static_cast<uint32_t>(rng() % 8);
    size_t n = pickLength(rng);
    if (count > 1) n = std::min<size_t>(n, 8192);
    Bytes line;
    for (uint32_t s = 0; s < count; ++s) {
        // Now and then a segment equal to one before it, whose plan the line copies.
        if (s > 0 && rng() % 3 == 0) {
            const size_t from = rng() % s * n;
            line.insert(line.end(), line.begin() + static_cast<ptrdiff_t>(from), line.begin() + static_cast<ptrdiff_t>(from + n));
            continue;
        }
        const Bytes segment = pickSegment(rng, n);
        line.insert(line.end(), segment.begin(), segment.end());
    }
    const std::string what = std::to_string(count) + " segments of " + std::to_string(n) + " bytes, pattern " +
                             std::to_string(p) + ": ";

    // Each segment alone in its memory, so that a read past it is caught.
    size_t plainTotal = 0;
    Bytes plainChoices;
    for (uint32_t s = 0; s < count; ++s) {
        const Bytes segment(line.begin() + static_cast<ptrdiff_t>(s * n), line.begin() + static_cast<ptrdiff_t>((s + 1) * n));
        std::vector<uint32_t> cost(n + 1, 0xDEADBEEF), plainCost(n + 1, 0xFEEDFACE);
        Bytes choice(n, 0xEE), plainChoice(n, 0xDD);
        const size_t fast = gemimg::planSegment(segment.data(), n, p, cost.data(), choice.data());
        const size_t plain = gemimg::planSegmentByteByByte(segment.data(), n, p, plainCost.data(), plainChoice.data());
        const std::string at = what + "segment " + std::to_string(s) + ": ";
        // The form without the vector path, which other machines run.
        std::vector<uint32_t> wordsCost(n + 1, 0xCAFEF00D);
        Bytes wordsChoice(n, 0xCC);
        const size_t words = gemimg::planSegmentWords(segment.data(), n, p, wordsCost.data(), wordsChoice.data());
        if (wordsChoice != plainChoice || wordsCost != plainCost || words != plain)
            return at + "planSegmentWords differs from the plain form";
        if (choice != plainChoice) {
            const auto i = std::mismatch(choice.begin(), choice.end(), plainChoice.begin()).first - choice.begin();
            return at + "choice " + std::to_string(choice[i]) + " at byte " + std::to_string(i) + " where the plain form chose " +
                   std::to_string(plainChoice[i]);
        }
        if (cost != plainCost) {
            const auto i = std::mismatch(cost.begin(), cost.end(), plainCost.begin()).first - cost.begin();
            return at + "cost " + std::to_string(cost[i]) + " at byte " + std::to_string(i) + ", the plain form's " +
                   std::to_string(plainCost[i]);
        }
        if (fast != plain) return at + "planned " + std::to_string(fast) + " bytes, the plain form " + std::to_string(plain);
        plainTotal += plain;
        plainChoices.insert(plainChoices.end(), plainChoice.begin(), plainChoice.end());
    }

    const gemimg::LineLayout layout{count, n};
    std::vector<uint32_t> storage((gemimg::planWorkBytes(layout) + 3) / 4);
    gemimg::LinePlan plan = gemimg::makeLinePlan(layout, storage.data());
    const size_t planned = gemimg::planLine(line.data(), layout, p, plan);
    if (planned != plainTotal || (n > 0 && std::memcmp(plan.choice, plainChoices.data(), plainChoices.size()) != 0))
        return what + "the line's plan is not its segments' one after another";
    gemimg::planLineChoices(line.data(), layout, p, plan);
    if (gemimg::plannedLineSize(line.data(), layout, p, plan) != plainTotal)
        return what + "planLineChoices and plannedLineSize give another size than planLine";
    return {};
}

} // namespace differential
