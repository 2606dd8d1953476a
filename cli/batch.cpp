#include "cli/batch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace cli {
namespace {

// Reports from the workers, one at a time.
class Reporter {
public:
    Reporter(size_t total, bool progress, std::FILE *err) : total_(total), progress_(progress), err_(err) {
        draw();
    }

    void finished(const toolkit::Status &s) {
        std::lock_guard lock(mutex_);
        ++done_;
        if (s.ok()) {
            ++result_.converted;
        } else {
            ++result_.failed;
            clearBar();
            std::fprintf(err_, "gemimg: %s\n", s.message.c_str());
        }
        draw();
    }

    BatchResult close() {
        std::lock_guard lock(mutex_);
        clearBar();
        if (result_.failed == 0)
            std::fprintf(err_, "converted %zu file%s\n", result_.converted, result_.converted == 1 ? "" : "s");
        else
            std::fprintf(err_, "converted %zu of %zu files; %zu failed\n", result_.converted, total_, result_.failed);
        std::fflush(err_);
        return result_;
    }

private:
    void clearBar() {
        if (progress_) std::fputs("\r\033[K", err_);
    }
    void draw() {
        if (!progress_) return;
        constexpr size_t kWidth = 30;
        const size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
        std::string bar(filled, '#');
        bar.resize(kWidth, '.');
        std::fprintf(err_, "\r[%s] %zu/%zu", bar.c_str(), done_, total_);
        if (result_.failed) std::fprintf(err_, " (%zu failed)", result_.failed);
        std::fflush(err_);
    }

    std::mutex mutex_;
    const size_t total_;
    const bool progress_;
    std::FILE *const err_;
    size_t done_ = 0;
    BatchResult result_;
};

} // namespace

BatchResult runBatch(const toolkit::FilterModule *filter, const std::vector<BatchItem> &items,
                     const ConvertOptions &options, unsigned jobs, bool progress, std::FILE *err) {
    Reporter reporter(items.size(), progress, err);
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next++; i < items.size(); i = next++) {
            const BatchItem &item = items[i];
            toolkit::Status s;
            if (!item.refused.empty()) s = toolkit::Status{FLT_INVALID_REQUEST, item.refused};
            else s = convertFile(filter, item.in, item.out, options);
            reporter.finished(s);
        }
    };
    const size_t threads = std::clamp<size_t>(jobs, 1, std::max<size_t>(items.size(), 1));
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break; // go on with the threads there are
        }
    }
    work();
    for (std::thread &t : pool) t.join();
    return reporter.close();
}

} // namespace cli
