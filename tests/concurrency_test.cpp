/*
 * Builds a list of image files, loads each once on the main thread for reference rows, then has
 * eight threads load the whole list five times while saving small files of their own. The threads
 * share the list read-only, and results are compared only after all have joined.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "support/files.h"
#include "support/samples.h"
#include "support/save_host.h"
#include "tavcore/tavcore.h"

using namespace testing_support;

namespace {

// Eight threads, each loading and saving its own files at the same time, get
// what one thread gets.
TEST(Concurrency, ThreadsLoadingAtOnceGetTheSameRows) {
    ScratchDir dir;
    std::vector<std::filesystem::path> files;
    std::mt19937 rng(3);
    for (int i = 0; i < 8; ++i) {
        SaveHost host;
        const int width = 300 + 97 * i;
        // Rows are whole bytes, rounded up: width 300 gives (300 + 7) / 8 = 38.
        host.rows.assign(120, Bytes((static_cast<size_t>(width) + 7) / 8));
        for (auto &row : host.rows)
            for (auto &v : row) v = rng() % 4 ? 0 : static_cast<uint8_t>(rng());
        files.push_back(dir.path("c" + std::to_string(i) + ".img"));
        ASSERT_EQ(saveWith(host, files.back(), width, 120), FLT_SUCCESS);
    }
    for (const Sample &s : readManifest())
        if (files.size() < 16) files.push_back(samplesDir() / s.file);

    std::vector<Bytes> expected;
    for (const auto &f : files) {
        const LoadOutcome o = loadImage(f);
        ASSERT_EQ(o.loadResult, FLT_SUCCESS) << f;
        expected.push_back(joinRows(o));
    }

    // Sized before the threads start, so each appends only to its own element and no lock is
    // needed.
    std::vector<std::vector<Bytes>> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (size_t k = 0; k < files.size(); ++k) {
                    // Thread t starts at file t, so the threads tend to be in different files at
                    // once.
                    const size_t f = (k + t) % files.size();
                    LoadOptions opt;
                    opt.readBufferSize = static_cast<int32_t>(64 + 97 * t);
                    got[t].push_back(joinRows(loadImage(files[f], opt)));
                    // Saves run alongside the loads.
                    SaveHost host;
                    host.rows.assign(10, Bytes(40, static_cast<uint8_t>(t)));
                    saveWith(host, dir.path("s" + std::to_string(t) + ".img"), 320, 10);
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    for (size_t t = 0; t < 8; ++t) {
        ASSERT_EQ(got[t].size(), 5 * files.size());
        // Undoes the rotation: with 16 files, load 14 of thread 3 was file (14 + 3) % 16 = 1.
        for (size_t i = 0; i < got[t].size(); ++i)
            EXPECT_EQ(got[t][i], expected[(i % files.size() + t) % files.size()]) << "thread " << t << " load " << i;
    }
    // Meaningful only after the joins, since a running load or save could still hold memory or
    // handles.
    EXPECT_EQ(tavLiveAllocations(), 0);
    EXPECT_EQ(tavLiveHandles(), 0);
}

} // namespace
