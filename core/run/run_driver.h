// The run driver: owns one agent child from its first output line to its exit. It reads
// stdout line by line, decodes, keeps the run's state, streams every event, watches for
// cancellation, then waits for the child and stderr, deletes the temporary files,
// classifies the terminal error and publishes the RunReport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "core/cli/temp_file.h"
#include "core/process/child_process.h"
#include "core/process/tail_buffer.h"
#include "core/request/run_request.h"
#include "core/run/run_shared.h"
#include "core/runtime/completion_flag.h"

namespace velquin {

struct RunDriverInputs {
    std::shared_ptr<asio::posix::stream_descriptor> stdout_pipe;
    ChildProcess child;
    AgentKind agent = AgentKind::Codex;
    std::string run_id;
    std::vector<OwnedTempFile> temp_files;
    std::shared_ptr<TailBuffer> tail;
    std::shared_ptr<CompletionFlag> stderr_done;
    std::shared_ptr<RunShared> shared;
    uint32_t scan_max_bytes = 0;
};

// Runs on the run's strand until the report is published.
asio::awaitable<void> drive_run(RunDriverInputs inputs);

}  // namespace velquin
