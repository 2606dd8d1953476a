// A picture scaled down as the loader's definition has it, for the tests and
// the fuzz target that hold the loader to it: each pixel the mean of the area
// of the picture it covers, parts of pixels weighed by the part covered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace pixbuf_testing {

// rgb holds fromWidth x fromHeight pixels of 3 bytes; the result width x
// height means of each channel, row after row.
inline std::vector<double> areaMeans(const std::vector<uint8_t> &rgb, int fromWidth, int fromHeight, int width,
                                     int height) {
    // The source pixels each result pixel of an axis covers, with weights.
    const auto weights = [](int from, int to) {
        std::vector<std::vector<std::pair<int, double>>> out(static_cast<size_t>(to));
        const double step = double(from) / to;
        for (int x = 0; x < to; ++x) {
            const double start = x * step, end = (x + 1) * step;
            for (int i = static_cast<int>(start); i < from && i < end; ++i) {
                const double part = std::min<double>(i + 1, end) - std::max<double>(i, start);
                if (part > 0) out[size_t(x)].emplace_back(i, part / step);
            }
        }
        return out;
    };
    const auto across = weights(fromWidth, width);
    const auto down = weights(fromHeight, height);
    std::vector<double> out(size_t(3) * width * height, 0.0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (const auto &[j, wy] : down[size_t(y)])
                for (const auto &[i, wx] : across[size_t(x)])
                    for (int c = 0; c < 3; ++c)
                        out[(size_t(y) * width + x) * 3 + c] +=
                            wy * wx * rgb[(size_t(j) * fromWidth + size_t(i)) * 3 + size_t(c)];
    return out;
}

} // namespace pixbuf_testing
