// Fault injection for tests: a named point in a task throws once it has been armed. What
// it proves is that every task that can finish a run, a group or an account query still
// publishes a result when something inside it throws (an allocation failure, typically,
// which cannot be provoked reliably otherwise). Unarmed, a point costs one atomic load.
#pragma once

#include <string_view>

namespace velquin {

// Arms `point`: the next time the code passes it, it throws std::runtime_error
// ("injected fault at <point>"). Test code only.
void arm_fault(std::string_view point);
void disarm_faults();

// A fault point. Names in use: "launch", "spawn", "driver", "publish", "group member",
// "codex account", "claude account".
void fault_point(std::string_view point);

}  // namespace velquin
