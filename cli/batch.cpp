/*
 * Converts a list of files on several threads and reports on them through one shared object.
 * Workers, the calling thread among them, draw the next index from an atomic counter, convert that
 * item without a lock, then hand its status to the reporter, which counts, prints and redraws the
 * bar under its mutex. The summary comes after the join, so it sees the final counts. Exceptions
 * become a status for the item, since one that left a thread would end the program.
 */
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
Status convertItem(const BatchItem &item, const ConvertOptions &options, ConvertReport &report) {
    if (!item.refused.empty()) return Status{Error::refused, item.refused, item.refused};
    try {
        return convertFile(item.in, item.out, options, &report);
    } catch (const std::bad_alloc &) {
        // Building this message can run out of memory too; that exception leaves the function and
        // is caught in the worker loop.
        return Status::failure(Error::memory, item.in, "not enough memory");
    } catch (const std::exception &e) {
        return Status::failure(Error::refused, item.in, e.what());
    }
}

// Called from a noexcept method, where an exception would end the program, so a name that cannot
// be made comes back empty.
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
    Reporter(size_t total, const BatchVoice &voice, std::FILE *err)
        : total_(total), progress_(voice.progress && !voice.quiet), voice_(voice), err_(err) {
        draw();
    }

    void finished(const Status &s, const BatchItem &item, const ConvertReport &report) noexcept {
        std::lock_guard lock(mutex_);
        ++done_;
        const std::string &in = item.in;
        result_.status = worseExit(result_.status, exitOf(s, report));
        if (s.ok()) {
            ++result_.converted;
            try {
                if (!voice_.quiet && !report.warning.empty()) {
                    clearBar();
                    std::fprintf(err_, "gemimg: %s\n", report.warning.c_str());
                }
                // A negative count means the picture was whole; zero rows kept still counts as
                // partial. The count goes up before the text is built, so it holds if that throws.
                if (report.rowsKept >= 0) {
                    ++result_.partial;
                    clearBar();
                    std::fprintf(err_, "gemimg: %s\n", partialText(item.out, report).c_str());
                }
                if (voice_.verbose) {
                    clearBar();
                    std::fprintf(err_, "gemimg: %s\n", verboseText(in, item.out, report).c_str());
                }
            } catch (...) {
                // no memory for the line: the summary still counts the file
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
        if (voice_.quiet) {
            // failures only
        } else if (result_.failed == 0 && result_.partial == 0) {
            std::fprintf(err_, "converted %zu file%s\n", result_.converted, result_.converted == 1 ? "" : "s");
        } else {
            // With 10 items, 1 failed and 2 partial, this reads "converted 9 of 10 files, 2 of
            // them partial; 1 failed".
            std::fprintf(err_, "converted %zu of %zu files", result_.converted, total_);
            if (result_.partial > 0) std::fprintf(err_, ", %zu of them partial", result_.partial);
            if (result_.failed > 0) std::fprintf(err_, "; %zu failed", result_.failed);
            std::fputc('\n', err_);
        }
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
        // Rounds down, so the bar is full only when all is done: 7 of 20 gives 210 / 20 = 10
        // marks. An empty batch shows a full bar and avoids dividing by zero.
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
    const BatchVoice voice_;
    std::FILE *const err_;
    size_t done_ = 0;
    BatchResult result_;
};

} // namespace

BatchResult runBatch(const std::vector<BatchItem> &items, const ConvertOptions &options, unsigned jobs,
                     const BatchVoice &voice, std::FILE *err) {
    Reporter reporter(items.size(), voice, err);
    std::atomic<size_t> next{0};
    const auto work = [&]() noexcept {
        for (size_t i = next++; i < items.size(); i = next++) {
            Status s;
            ConvertReport report;
            try {
                s = convertItem(items[i], options, report);
                if (s.ok() && voice.verbose) describeOutput(items[i].out, report); // before the reporter's lock
            } catch (...) {
                s = Status{Error::memory, {}, {}}; // not even the message could be made
            }
            reporter.finished(s, items[i], report);
        }
    };
    // Never more threads than items and never fewer than one: 8 jobs for 3 items give 3, 0 jobs
    // give 1.
    const size_t threads = std::clamp<size_t>(jobs, 1, std::max<size_t>(items.size(), 1));
    std::vector<std::thread> pool;
    try {
        // With the room taken beforehand, adding a thread never has to move the pool, which could
        // fail while others run. If this fails, the capacity stays 0 and the loop below starts
        // none.
        pool.reserve(threads);
    } catch (const std::bad_alloc &) {
        // no room to keep threads: this one does it all
    }
    // Counts from 1 because the calling thread is a worker as well.
    for (size_t t = 1; t < threads && pool.size() < pool.capacity(); ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break; // go on with the threads there are
        }
    }
    work();
    // The workers use the counter and the reporter by reference, so they must end before this
    // function returns.
    for (std::thread &t : pool) t.join();
    return reporter.close();
}

} // namespace cli
