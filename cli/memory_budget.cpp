/*
 * Shares one amount of memory between threads and works out how large that amount can be. take()
 * blocks until a request fits and returns a Lease, whose release gives the bytes back and wakes
 * the waiters. availableMemory() keeps the smallest of several system limits, with 0 standing for
 * no bound, so a limit that is used up counts as 1.
 */
#include "cli/memory_budget.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace cli {
namespace {

// "MemAvailable:  123456 kB" from /proc/meminfo, in bytes.
uint64_t memAvailable() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024;
    return 0;
}

// Virtual memory in use now, in bytes.
uint64_t addressSpaceInUse() {
    std::ifstream in("/proc/self/statm");
    uint64_t pages = 0;
    in >> pages;
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The control group's memory.max less memory.current; 0 when unlimited.
uint64_t cgroupRoom() {
    std::ifstream cg("/proc/self/cgroup");
    std::string line, path;
    // Only the "0::" line, that of the unified hierarchy (cgroup v2), is used.
    while (std::getline(cg, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty()) return 0;
    const std::string dir = "/sys/fs/cgroup" + path;
    std::ifstream maxIn(dir + "/memory.max"), currentIn(dir + "/memory.current");
    std::string max;
    uint64_t current = 0;
    if (!(maxIn >> max) || max == "max" || !(currentIn >> current)) return 0;
    const uint64_t limit = std::stoull(max);
    return limit > current ? limit - current : 1;
}

uint64_t tighter(uint64_t a, uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

} // namespace

MemoryBudget::Lease &MemoryBudget::Lease::operator=(Lease &&other) noexcept {
    if (this != &other) {
        // What this lease held goes back first, or its bytes would stay counted as used for good.
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
    }
    return *this;
}

void MemoryBudget::Lease::release() {
    if (budget_ != nullptr) budget_->giveBack(bytes_);
    budget_ = nullptr;
}

MemoryBudget::Lease MemoryBudget::take(uint64_t bytes) {
    if (total_ == 0 || bytes == 0) return Lease{};
    std::unique_lock lock(mutex_);
    ++waiting_;
    // With a total of 750 and 500 in use, 250 goes ahead and 300 waits. The test for 0 lets a
    // request above the total through once it is alone.
    freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= total_; });
    --waiting_;
    used_ += bytes;
    return Lease{this, bytes};
}

uint64_t MemoryBudget::inUse() {
    std::lock_guard lock(mutex_);
    return used_;
}

size_t MemoryBudget::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void MemoryBudget::giveBack(uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
    }
    // Waiters ask for different amounts, so all are woken: a single one picked by notify_one might
    // not fit while another would.
    freed_.notify_all();
}

uint64_t availableMemory() {
    uint64_t room = memAvailable();
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        const uint64_t used = addressSpaceInUse();
        room = tighter(room, limit.rlim_cur > used ? limit.rlim_cur - used : 1);
    }
    try {
        room = tighter(room, cgroupRoom());
    } catch (const std::exception &) {
        // an unreadable number: no bound from there
    }
    return room;
}

} // namespace cli
