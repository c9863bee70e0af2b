// Descriptors sent along with a message over a Unix socket (SCM_RIGHTS): how a run hands
// its pipes to the supervisor server, and how a supervisor the server forked hands us
// its pidfd.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <vector>

namespace velquin {

// Sends `size` bytes of `data` with `fds` attached, in one message. Returns 0 or the errno.
int send_with_descriptors(int socket, const void* data, size_t size, std::span<const int> fds);

struct Received {
    ssize_t bytes = 0;         // as recvmsg returns it: 0 at end of file, -1 on error (errno set)
    std::vector<int> fds;      // close-on-exec; the caller owns them
    bool truncated = false;    // the message or its descriptors did not fit
};

// Receives one message into `data` (at most `size` bytes) and at most `max_fds`
// descriptors; descriptors beyond that are closed. `flags` are recvmsg's (MSG_DONTWAIT).
Received receive_with_descriptors(int socket, void* data, size_t size, size_t max_fds, int flags = 0);

}  // namespace velquin
