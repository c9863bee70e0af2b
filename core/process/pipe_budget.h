// PipeBudget: how far this process may grow its pipes past Linux's default size.
//
// The kernel counts the pages of all the pipes a user holds against
// /proc/sys/fs/pipe-user-pages-soft. Past it, every new pipe of that user (ours and those
// of every other program the user runs) gets two pages (8 KiB) instead of sixteen, until
// enough pipes close; only root and holders of CAP_SYS_RESOURCE or CAP_SYS_ADMIN are
// exempt. Growing a fast agent's pipe saves about a fifth of its read time, which is not
// worth shrinking the user's other pipes, so the pages that grown pipes add beyond the
// default size are held within a share of the limit: a quarter. The other three
// quarters stay for the default-size pipes of everything the user runs, our own runs'
// pipes among them (each run holds several): at the kernel's default limit (16,384 pages)
// the share is 4,096 pages, 85 grown pipes, leaving room for 768 default pipes. The share
// is kept even where the process is exempt: the limit is the one place that says how
// many pipe pages the machine expects a user to hold.
//
// PipeGrowth grows one pipe within a budget and gives its pages back when it ends.
#pragma once

#include <atomic>
#include <cstddef>

namespace velquin {

class PipeBudget {
public:
    // A budget for a user whose pipes may hold `soft_limit_pages` pages; 0 means the
    // kernel sets no limit, and then neither does the budget.
    explicit PipeBudget(size_t soft_limit_pages);
    PipeBudget(const PipeBudget&) = delete;
    PipeBudget& operator=(const PipeBudget&) = delete;

    // The process's budget, from the limit read on first use.
    static PipeBudget& process();

    // Takes `pages` if what is held stays within the share; false takes nothing.
    bool take(size_t pages);
    void give_back(size_t pages);

    size_t held() const { return held_.load(std::memory_order_relaxed); }
    size_t share() const { return share_; }

private:
    const size_t share_;
    std::atomic<size_t> held_{0};
};

// The user's pipe page limit as the kernel applies it to new pipes: the soft limit, or
// the hard one when only that is set; 0 when neither is. An unreadable limit is taken as
// the kernel's default soft limit.
size_t user_pipe_page_limit();

class PipeGrowth {
public:
    explicit PipeGrowth(PipeBudget& budget = PipeBudget::process()) : budget_(budget) {}
    ~PipeGrowth() { budget_.give_back(pages_); }
    PipeGrowth(const PipeGrowth&) = delete;
    PipeGrowth& operator=(const PipeGrowth&) = delete;

    // Grows the pipe `fd` to `bytes` (a power-of-two number of pages, which the kernel
    // keeps as asked) the first time it is called; later calls do nothing. The pipe stays as it is when the budget has no room for the pages it would
    // add, or when the kernel refuses.
    void grow_once(int fd, size_t bytes);
    // The pages this growth holds of the budget.
    size_t pages() const { return pages_; }

private:
    PipeBudget& budget_;
    size_t pages_ = 0;
    bool tried_ = false;
};

}  // namespace velquin
