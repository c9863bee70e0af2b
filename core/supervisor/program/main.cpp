// velquin-supervisor: see core/supervisor/supervisor.h. Started only by the module, with
// arguments in the form of supervisor_protocol.h.
#include <cstdio>

#include "core/process/supervisor_protocol.h"
#include "core/supervisor/supervisor.h"

int main(int argc, char** argv) {
    auto command = velquin::parse_supervisor_arguments(argc - 1, argv + 1);
    if (!command) {
        std::fputs("velquin-supervisor: this program is started by the velquin module only "
                   "(its arguments do not match this version)\n", stderr);
        return 125;
    }
    velquin::exit_like(velquin::supervise(*command));
}
