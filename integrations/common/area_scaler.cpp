/*
 * Shrinks an RGB picture to area means one source row at a time, holding only the result row in
 * progress. startScaler works out how source pixels split across result pixels and must succeed
 * first. scaleRow then sums a row across and adds it, weighted, to the running totals, storing a
 * result row once its area is full. finishScaledWhite fills what that row still lacks when input
 * stops early.
 */
#include "area_scaler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace gemimg_integrations {

Scaler::~Scaler() {
    std::free(first);
    std::free(weight);
    std::free(sums);
    std::free(rows);
}

bool startScaler(Scaler &s, Axis across, Axis down) {
    s.across = across;
    s.down = down;
    s.first = static_cast<uint32_t *>(std::calloc(across.from, sizeof(uint32_t)));
    s.weight = static_cast<uint32_t *>(std::calloc(across.from, sizeof(uint32_t)));
    s.sums = static_cast<uint32_t *>(std::calloc(size_t{3} * across.to, sizeof(uint32_t)));
    s.rows = static_cast<uint64_t *>(std::calloc(size_t{3} * across.to, sizeof(uint64_t)));
    if (s.first == nullptr || s.weight == nullptr || s.sums == nullptr || s.rows == nullptr) return false;
    // With 5 pixels going to 2, source pixel 2 covers 4 to 6 and result pixel 0 ends at 5: first
    // is 0, weight 1, and the other 1 goes to result pixel 1.
    for (uint32_t i = 0; i < across.from; ++i) {
        const uint64_t start = uint64_t{i} * across.to;
        const uint64_t x = start / across.from;
        s.first[i] = static_cast<uint32_t>(x);
        const uint64_t end = (x + 1) * across.from;
        s.weight[i] = static_cast<uint32_t>(std::min<uint64_t>(start + across.to, end) - start);
    }
    return true;
}

namespace {

// The result row made so far, as pixels: the mean over its whole area.
void storeScaledRow(Scaler &s, uint8_t *out) {
    const uint64_t area = uint64_t{s.across.from} * s.down.from;
    for (size_t i = 0; i < size_t{3} * s.across.to; ++i) {
        out[i] = static_cast<uint8_t>((s.rows[i] + area / 2) / area);
        s.rows[i] = 0;
    }
}

// Adds `weight` times the source row in sums to the result row.
void addScaledRow(Scaler &s, uint64_t weight) {
    for (size_t i = 0; i < size_t{3} * s.across.to; ++i) s.rows[i] += weight * s.sums[i];
}

} // namespace

void scaleRow(Scaler &s, const uint8_t *row, uint8_t *pixels, size_t stride) {
    std::memset(s.sums, 0, size_t{3} * s.across.to * sizeof(uint32_t));
    const uint32_t to = s.across.to;
    for (uint32_t i = 0; i < s.across.from; ++i) {
        const uint32_t x = s.first[i];
        const uint32_t w = s.weight[i];
        for (int c = 0; c < 3; ++c) s.sums[3 * x + c] += w * row[3 * i + c];
        // The last source pixel ends exactly where the last result pixel does, so its weight is
        // `to` and x + 1 stays inside sums.
        if (w < to)
            for (int c = 0; c < 3; ++c) s.sums[3 * (x + 1) + c] += (to - w) * row[3 * i + c];
    }
    // Rows: this one covers [taken * down.to, (taken + 1) * down.to).
    const uint64_t start = uint64_t{s.taken} * s.down.to;
    const uint64_t end = start + s.down.to;
    const uint64_t madeEnd = uint64_t{s.made + 1} * s.down.from;
    if (end < madeEnd) {
        addScaledRow(s, s.down.to);
    } else {
        addScaledRow(s, madeEnd - start);
        storeScaledRow(s, pixels + s.made * stride);
        ++s.made;
        // Storing cleared rows but not sums, so the rest of this source row can open the next
        // result row.
        if (end > madeEnd) addScaledRow(s, end - madeEnd);
    }
    ++s.taken;
}

void finishScaledWhite(Scaler &s, uint8_t *pixels, size_t stride) {
    if (s.made >= s.down.to) return;
    const uint64_t left = uint64_t{s.made + 1} * s.down.from - uint64_t{s.taken} * s.down.to;
    // A white source row would put across.from * 255 in each sum. Going from 5 rows to 2 with 3
    // taken, left is 10 - 6 = 4, the weight of the two missing rows.
    for (size_t i = 0; i < size_t{3} * s.across.to; ++i) s.rows[i] += left * s.across.from * 255;
    storeScaledRow(s, pixels + s.made * stride);
    ++s.made;
}


} // namespace gemimg_integrations
