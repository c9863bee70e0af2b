#include "core/process/pipe_budget.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <limits>

namespace velquin {

namespace {
// Linux's pipe-user-pages-soft when nobody changed it (64 MiB of 4 KiB pages).
constexpr size_t kKernelDefaultSoftLimit = 16384;
// The share of the user's limit that grown pipes may add: see pipe_budget.h.
constexpr size_t kShareDivisor = 4;

// A /proc/sys/fs value, or `fallback` when it cannot be read.
size_t read_limit(const char* path, size_t fallback) {
    std::ifstream file(path);
    size_t value = 0;
    if (!(file >> value)) return fallback;
    return value;
}

size_t page_bytes() {
    static const size_t bytes = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

// The pages a pipe of `bytes` holds (the kernel rounds a size up to whole pages).
size_t pipe_pages(size_t bytes) { return (bytes + page_bytes() - 1) / page_bytes(); }
}  // namespace

size_t user_pipe_page_limit() {
    const size_t soft = read_limit("/proc/sys/fs/pipe-user-pages-soft", kKernelDefaultSoftLimit);
    if (soft != 0) return soft;
    return read_limit("/proc/sys/fs/pipe-user-pages-hard", 0);
}

PipeBudget::PipeBudget(size_t soft_limit_pages)
    : share_(soft_limit_pages == 0 ? std::numeric_limits<size_t>::max()
                                   : soft_limit_pages / kShareDivisor) {}

PipeBudget& PipeBudget::process() {
    static PipeBudget budget(user_pipe_page_limit());
    return budget;
}

bool PipeBudget::take(size_t pages) {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
        if (pages > share_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + pages, std::memory_order_relaxed));
    return true;
}

void PipeBudget::give_back(size_t pages) { held_.fetch_sub(pages, std::memory_order_relaxed); }

void PipeGrowth::grow_once(int fd, size_t bytes) {
    if (tried_) return;
    tried_ = true;
    const int current = ::fcntl(fd, F_GETPIPE_SZ);
    if (current <= 0 || static_cast<size_t>(current) >= bytes) return;
    const size_t added = pipe_pages(bytes) - pipe_pages(static_cast<size_t>(current));
    if (!budget_.take(added)) return;
    const int grown = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
    if (grown < 0) {  // refused: the user's pipe quota is used up by others
        budget_.give_back(added);
        return;
    }
    pages_ = added;
}

}  // namespace velquin
