// _Conversation: the private native handle on a live conversation, for the `velquin`
// package's conversation front ends. Its events and final outcome are read through a
// Session over the same run (`_session()`); the rest never blocks for long: the steps
// are carried out on the run's strand and answered at once.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "core/request/runner_options.h"

namespace velquin::python {

void register_conversation(pybind11::module_& module);

// Runner._converse: a started _Conversation, or a Session that failed to start (its
// outcome carries the error). Blocks while the agent is spawned, without the interpreter
// lock.
pybind11::object converse(std::shared_ptr<const RunnerOptions> options, pybind11::handle req,
                          bool caller_answers_permissions, double permission_time_limit, bool keep_events);

}  // namespace velquin::python
