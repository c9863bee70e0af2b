// The supervisor server: one per process of ours, started at its first run, it forks a
// supervisor for each run it is asked for (see supervisor_protocol.h for the request).
// It ends when our end of its socket closes, which is our death or our forgetting it;
// the supervisors it forked go on, each watching its own run's lifeline.
#pragma once

namespace velquin {

// Serves requests arriving on `socket_fd` (a SOCK_SEQPACKET socket) until it closes.
[[noreturn]] void serve_supervisor_requests(int socket_fd);

}  // namespace velquin
