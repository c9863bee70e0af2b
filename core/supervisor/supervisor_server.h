// The supervisor server: one per process of ours, started at its first run. It keeps a
// pool of supervisors (supervisor_protocol.h) that take run requests straight off its
// socket: a supervisor whose run left nothing behind waits for the next one, so a run
// costs neither a fork nor an exit. The server itself takes no requests; it forks a new
// supervisor whenever none is waiting (at start, and when the last waiting one takes a
// run), and reaps the ones that end.
//
// A supervisor leaves the pool when its run left processes running (a successful agent's
// background work, or one that could not be killed), and after waiting for work a while
// when another one waits too. Once our end of the socket closes (our death, or our
// forgetting the server) the server and the waiting supervisors end, and the others
// after their run (which our death stops, through its lifeline).
#pragma once

namespace velquin {

// Serves requests arriving on `socket_fd` (a SOCK_SEQPACKET socket) until it closes.
[[noreturn]] void serve_supervisor_requests(int socket_fd);

}  // namespace velquin
