// The supervisor: the program every agent runs under (see supervisor_protocol.h for why).
//
// It makes itself a child subreaper, starts the agent with our pipes as its standard
// streams (it copies no data: it holds none of them once the agent runs), reaps whatever
// is orphaned into its subtree, and ends when the agent's run is over:
// - the agent exits with 0: at once, leaving background work the agent deliberately
//   started alone (unless told to stop leftovers too);
// - the agent exits otherwise, or is killed by a signal: after its subtree is stopped;
// - a stop is requested (a byte on the lifeline, which is how we ask; SIGTERM, SIGINT,
//   SIGHUP or SIGQUIT to the supervisor; or end of file on the lifeline, which is our
//   death): the agent is asked first with its own stop signal, so that it can save its
//   session without reporting killed tools to its model; once it is gone, or after the
//   grace, the rest of the subtree gets SIGTERM, and SIGKILL whatever is left after that.
// At the end it writes the agent's wait status on the lifeline (SupervisorExit), which is
// how a run whose supervisor the server started learns how the agent ended. A supervisor
// started directly then exits as its agent did; one the server started waits for the
// next run if nothing of this one is left (supervisor_server.h).
#pragma once

#include <signal.h>

#include "core/process/supervisor_protocol.h"

namespace velquin {

// Runs the agent to its end as described above and returns its wait status. The run's
// descriptors (standard streams, start report) are let go of; the lifeline stays open.
int supervise(const SupervisorCommand& command);

// Blocks the signals a supervisor reads from its signalfd (a stop request, SIGCHLD), so
// that none ends it between runs. Its agents start with an empty mask.
// Returns the set.
sigset_t block_supervisor_signals();

// Puts /dev/null where the standard streams were: a run's pipes are its agent's alone.
void let_go_of_standard_streams();

// Ends this process as the wait status says: with the same exit code, or killed by the
// same signal (without a core dump).
[[noreturn]] void exit_like(int wait_status);

}  // namespace velquin
