// The run driver: owns one agent child from its first output line to its exit. It reads
// stdout line by line, decodes, keeps the run's state, streams every event, stops the
// child on cancellation, then waits for the child and stderr, deletes the temporary
// files, classifies the terminal error and publishes the RunReport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/cli/temp_file.h"
#include "core/process/supervised_child.h"
#include "core/request/run_request.h"
#include "core/run/run_shared.h"

namespace velquin {

struct RunDriverInputs {
    SupervisedChild child;
    AgentKind agent = AgentKind::Codex;
    std::string run_id;
    std::vector<OwnedTempFile> temp_files;
    std::shared_ptr<RunShared> shared;
    uint32_t scan_max_bytes = 0;
    bool keep_events = true;
};

// Runs on the run's strand until the report is published.
asio::awaitable<void> drive_run(RunDriverInputs inputs);

// Publishes a run's report for a driver that ended by throwing, and ends its stream, so
// that no waiter is left waiting: the run fails with "internal error: <what>".
void publish_internal_error(RunShared& shared, const std::string& run_id, std::exception_ptr error);

}  // namespace velquin
