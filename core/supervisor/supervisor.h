// The supervisor: the program every agent runs under (see supervisor_protocol.h for why).
//
// It makes itself a child subreaper, starts the agent with our pipes as its standard
// streams (it copies no data: it holds none of them once the agent runs), reaps whatever
// is orphaned into its subtree, and ends when the agent's run is over:
// - the agent exits with 0: at once, leaving background work the agent deliberately
//   started alone (unless told to stop leftovers too);
// - the agent exits otherwise, or is killed by a signal: after its subtree is stopped;
// - a stop is requested (SIGTERM, SIGINT, SIGHUP or SIGQUIT to the supervisor, or end of
//   file on the lifeline, which is our death): the agent is asked first with its own stop
//   signal, so that it can save its session without reporting killed tools to its model;
//   once it is gone, or after the grace, the rest of the subtree gets SIGTERM, and
//   SIGKILL whatever is left after that.
// Its own exit reports the agent's: the same code, or death by the same signal; and
// before it exits it writes the agent's wait status on the lifeline, for a run whose
// supervisor the server forked (we are not its parent, so we cannot reap it).
#pragma once

#include "core/process/supervisor_protocol.h"

namespace velquin {

// Runs the agent to its end as described above and returns its wait status.
int supervise(const SupervisorCommand& command);

// Ends this process as the wait status says: with the same exit code, or killed by the
// same signal (without a core dump).
[[noreturn]] void exit_like(int wait_status);

}  // namespace velquin
