// velquin-supervisor: see core/supervisor/supervisor.h. Started only by the module, with
// arguments in the form of supervisor_protocol.h.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/process/supervisor_protocol.h"
#include "core/supervisor/supervisor.h"
#include "core/supervisor/supervisor_server.h"

namespace {

constexpr const char* kServeFlag = "--serve";

// "--serve <socket fd>": the supervisor server (supervisor_server.h).
bool serve_request(int argc, char** argv, int& socket_fd) {
    if (argc != 3 || std::strcmp(argv[1], kServeFlag) != 0) return false;
    const char* end = argv[2] + std::strlen(argv[2]);
    auto [stop, error] = std::from_chars(argv[2], end, socket_fd);
    return error == std::errc() && stop == end;
}

}  // namespace

int main(int argc, char** argv) {
    if (int socket_fd = -1; serve_request(argc, argv, socket_fd)) velquin::serve_supervisor_requests(socket_fd);
    auto command = velquin::parse_supervisor_arguments(argc - 1, argv + 1);
    if (!command) {
        std::fputs("velquin-supervisor: this program is started by the velquin module only "
                   "(its arguments do not match this version)\n", stderr);
        return 125;
    }
    velquin::exit_like(velquin::supervise(*command));
}
