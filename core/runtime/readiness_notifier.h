// ReadinessNotifier: how an event loop learns, without a thread per waiter, that some of
// the sessions and groups it watches have something new (an event, a result, the end).
//
// One notifier serves many watched objects: each watch names the notifier and a token
// chosen by the loop. Whoever fills a watched stream or latch marks the token; the first
// mark after the loop last looked writes to one eventfd, which the loop watches (Python's
// add_reader). The loop then takes the whole ready list at once. So 10,000 idle sessions
// on one loop cost one descriptor and no thread; a busy session costs one list entry per
// look, however many events it produced in between (marks of a token already listed are
// merged).
//
// A descriptor per session would have been simpler to wire, but a process may hold only
// so many descriptors (often 1,024 by default), and thousands of add_reader registrations
// make every turn of a select()-based loop slow.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace velquin {

class ReadinessNotifier {
public:
    // A notifier with its own eventfd (close-on-exec, non-blocking, closed in a forked
    // child); nullptr with `error` set when the system refuses one.
    static std::shared_ptr<ReadinessNotifier> create(std::error_code& error);
    ~ReadinessNotifier();
    ReadinessNotifier(const ReadinessNotifier&) = delete;
    ReadinessNotifier& operator=(const ReadinessNotifier&) = delete;

    // Readable while the ready list holds a token (and now and then spuriously, just
    // after a take: a reader must accept an empty list). -1 once closed.
    int fd() const { return fd_; }

    // Closes the descriptor now, although a watch may still hold the notifier: a watch
    // that is signalling holds it for that moment, and when the loop's close only let go
    // of its own reference, that watch closed the descriptor whenever it let go, on a
    // runtime thread, after the loop believed it closed (a cancelled trio session's
    // eventfd was seen still open after its close). Marks after this write nothing. The
    // owner calls it, never while it waits on or takes from the notifier itself.
    void close();

    // Lists `token` (once, however often it is marked before the next take). Any thread;
    // never blocks on the loop.
    void mark(uint64_t token);

    // Every token marked since the last take, each once, in first-mark order; drains the
    // eventfd so that it is readable again only after a new mark (or, rarely, after a mark
    // that this take already returned).
    std::vector<uint64_t> take_ready();

    // Blocks until the descriptor is readable or `timeout_ms` passes (negative: no limit).
    // True when readable. For threads that wait on several watched objects at once.
    bool wait_readable(int timeout_ms) const;

private:
    explicit ReadinessNotifier(int fd);
    void ring();

    // Written only by close(), under ring_mutex_, which ring() holds while it writes: a
    // mark never writes to a descriptor that was closed (or to another file that reuses
    // its number).
    int fd_;
    std::mutex ring_mutex_;
    const uint64_t generation_;
    std::mutex mutex_;
    std::vector<uint64_t> ready_;
    std::unordered_set<uint64_t> listed_;
};

// One watched object's link to its notifier: what a stream or a latch calls when it
// changes. Holds the notifier weakly, so a watch left behind by a closed loop is inert.
class ReadinessWatch {
public:
    ReadinessWatch(std::weak_ptr<ReadinessNotifier> notifier, uint64_t token)
        : notifier_(std::move(notifier)), token_(token) {}

    void signal() const {
        if (auto notifier = notifier_.lock()) notifier->mark(token_);
    }

private:
    std::weak_ptr<ReadinessNotifier> notifier_;
    uint64_t token_;
};

using ReadinessWatchPtr = std::shared_ptr<const ReadinessWatch>;

}  // namespace velquin
