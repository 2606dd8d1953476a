#include "cli/batch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace cli {
namespace {


// One item, whatever happens to it: a failure of any kind, memory running
// out included, is the item's and names its file.
Status convertItem(const BatchItem &item, const ConvertOptions &options, std::string &warning) {
    if (!item.refused.empty()) return Status{Error::refused, item.refused, item.refused};
    try {
        return convertFile(item.in, item.out, options, &warning);
    } catch (const std::bad_alloc &) {
        return Status::failure(Error::memory, item.in, "not enough memory");
    } catch (const std::exception &e) {
        return Status::failure(Error::refused, item.in, e.what());
    }
}

std::string displayedOrEmpty(const std::string &name) noexcept {
    try {
        return displayName(name);
    } catch (...) {
        return {};
    }
}

// Reports from the workers, one at a time.
class Reporter {
public:
    Reporter(size_t total, bool progress, std::FILE *err) : total_(total), progress_(progress), err_(err) {
        draw();
    }

    void finished(const Status &s, const std::string &in, const std::string &warning) noexcept {
        std::lock_guard lock(mutex_);
        ++done_;
        if (s.ok()) {
            ++result_.converted;
            if (!warning.empty()) {
                clearBar();
                std::fprintf(err_, "gemimg: %s\n", warning.c_str());
            }
        } else {
            ++result_.failed;
            clearBar();
            // The message names the file; without one (no memory even for
            // that) the name, if there is memory for it now.
            if (!s.message.empty()) std::fprintf(err_, "gemimg: %s\n", s.message.c_str());
            else if (const std::string name = displayedOrEmpty(in); !name.empty())
                std::fprintf(err_, "gemimg: %s: not enough memory\n", name.c_str());
            else std::fputs("gemimg: not enough memory\n", err_);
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
    void draw() noexcept {
        if (!progress_) return;
        constexpr size_t kWidth = 30;
        const size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
        char bar[kWidth + 1];
        for (size_t i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        std::fprintf(err_, "\r[%s] %zu/%zu", bar, done_, total_);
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

BatchResult runBatch(const std::vector<BatchItem> &items,
                     const ConvertOptions &options, unsigned jobs, bool progress, std::FILE *err) {
    Reporter reporter(items.size(), progress, err);
    std::atomic<size_t> next{0};
    const auto work = [&]() noexcept {
        for (size_t i = next++; i < items.size(); i = next++) {
            Status s;
            std::string warning;
            try {
                s = convertItem(items[i], options, warning);
            } catch (...) {
                s = Status{Error::memory, {}, {}}; // not even the message could be made
            }
            reporter.finished(s, items[i].in, warning);
        }
    };
    const size_t threads = std::clamp<size_t>(jobs, 1, std::max<size_t>(items.size(), 1));
    std::vector<std::thread> pool;
    try {
        pool.reserve(threads);
    } catch (const std::bad_alloc &) {
        // no room to keep threads: this one does it all
    }
    for (size_t t = 1; t < threads && pool.size() < pool.capacity(); ++t) {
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
