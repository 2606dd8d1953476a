// The memory that the conversions of a batch share. A conversion that must
// hold a whole picture takes its size from the budget first, and waits while
// the others hold too much of it; so the batch's jobs are bounded by memory
// as well as by the number of cores.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace cli {

class MemoryBudget {
public:
    // `bytes` to share; 0 for no bound.
    explicit MemoryBudget(uint64_t bytes) : total_(bytes) {}

    // Bytes taken from a budget, given back when it goes.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease &&other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Lease &operator=(Lease &&other) noexcept;
        ~Lease() { release(); }
        void release();

    private:
        friend class MemoryBudget;
        Lease(MemoryBudget *budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget *budget_ = nullptr;
        uint64_t bytes_ = 0;
    };

    // Takes bytes, waiting until the others leave that much. A request for
    // more than the whole budget waits until nothing else is held, and then
    // goes ahead (its allocation may still fail, and is reported).
    Lease take(uint64_t bytes);

    uint64_t total() const { return total_; }
    uint64_t inUse();
    // Requests waiting now.
    size_t waiting();

private:
    void giveBack(uint64_t bytes);

    const uint64_t total_;
    std::mutex mutex_;
    std::condition_variable freed_;
    uint64_t used_ = 0;
    size_t waiting_ = 0;
};

// The memory this process can still take, in bytes: the system's available
// memory, within the limits on the address space and the data segment and
// the control group's limit. 0 when nothing tells.
uint64_t availableMemory();

} // namespace cli
