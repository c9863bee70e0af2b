// Our link to the supervisor server (core/supervisor/supervisor_server.h): started at the
// first run of each process of ours (a forked child starts its own, since the parent's
// server is not its to use), and again should it have died.
#pragma once

#include <array>
#include <string_view>

#include "core/process/environment.h"
#include "core/process/supervisor_protocol.h"

namespace velquin {

enum class ServerSendResult {
    Sent,         // the server took the request: it reports on the request's own descriptors
    TooLarge,     // the request does not fit a socket message
    Unavailable,  // no server could be started or reached
};

// Sends one request (encode_server_request) with its descriptors, which stay ours to
// close. Any thread may call it. A server started for it gets `server_env` (the caller's
// snapshot of our environment), not `environ`: this runs on a runtime worker.
ServerSendResult send_to_supervisor_server(std::string_view message,
                                           const std::array<int, kRequestFdCount>& fds,
                                           const EnvironmentEntries& server_env);

}  // namespace velquin
