// The colour encoder's benchmarks, beside the filter's in gemimg_bench.
#pragma once

namespace bench {

// Makes the pictures, so that no measurement pays for them.
void makeColourPictures();
void registerColourBenchmarks();

} // namespace bench
