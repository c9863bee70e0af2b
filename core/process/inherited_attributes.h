// What a child inherits from the thread that starts it besides its descriptors and
// environment: working directory, file mode mask, resource limits, CPU affinity and
// nice value. A supervisor forked by the server (supervisor_protocol.h) would otherwise
// have the server's, which are ours as they were at the first run: a later os.chdir,
// os.umask, resource.setrlimit, os.sched_setaffinity or os.nice would be lost on the
// agent. So each request carries them and the supervisor takes them on.
//
// Credentials are not among them: a process cannot always take on another's, so a
// server started under other credentials is replaced instead (same_credentials).
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

struct InheritedAttributes {
    mode_t umask = 022;
    std::array<rlimit, RLIM_NLIMITS> limits{};
    std::vector<int> cpus;  // the affinity, as CPU numbers
    int nice = 0;
};

// Ours, as the calling thread would pass them to a child it started. The working
// directory is not among them: it travels as a descriptor.
InheritedAttributes current_attributes();

// Takes them on, changing only what differs. What we may not change (raising a hard
// limit, lowering the nice value without privilege) stays as it is, as it would have if
// we had started the program ourselves after the same failed change.
void take_on(const InheritedAttributes& attributes);

// As texts, for a server request; nullopt when the texts are malformed.
std::vector<std::string> attribute_texts(const InheritedAttributes& attributes);
std::optional<InheritedAttributes> attributes_from_texts(const std::vector<std::string>& texts);

// The credentials a process runs with.
struct Credentials {
    uid_t uid, euid;
    gid_t gid, egid;
    std::vector<gid_t> groups;
    bool operator==(const Credentials&) const = default;
};
Credentials current_credentials();

}  // namespace velquin
