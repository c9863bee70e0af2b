/*
 * Collects the calling process's umask, each resource limit, CPU affinity and nice value, and
 * applies such a set to the current process by changing only what differs. attribute_texts and
 * attributes_from_texts turn a set into decimal texts and back. Both ends must agree on
 * RLIM_NLIMITS, because the text layout depends on it. current_credentials reads the real and
 * effective ids and the supplementary groups.
 */
#include "core/process/inherited_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace velquin {

namespace {

// The mask is read from /proc: umask() can only read it by changing it, and another
// thread creating a file in between would get the wrong mode.
mode_t current_umask() {
    char text[2048];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 022;
    // Only one read of up to 2047 bytes is made; if the Umask line lies beyond it, the mask stays
    // 022.
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 022;
    text[got] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    unsigned mask = 022;
    // %o reads octal, so "Umask:\t0027" gives 027; a line that does not parse falls back to 022.
    if (line != nullptr && std::sscanf(line, "\nUmask: %o", &mask) != 1) mask = 022;
    return static_cast<mode_t>(mask);
}

bool same_limit(const rlimit& a, const rlimit& b) { return a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max; }

template <typename Number>
bool parse(const std::string& text, Number& value) {
    // The whole text must be consumed: "12x" fails because end stops at 'x', and an empty text
    // fails too.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

InheritedAttributes current_attributes() {
    InheritedAttributes attributes;
    attributes.umask = current_umask();
    // A failed getrlimit leaves that entry at the zeros from limits{}.
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        ::getrlimit(static_cast<__rlimit_resource>(resource), &attributes.limits[resource]);
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &cpus)) attributes.cpus.push_back(cpu);
        }
    }
    // getpriority may legitimately return -1, so only a changed errno shows a failure; the nice
    // value then stays 0.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) attributes.nice = nice;
    return attributes;
}

void take_on(const InheritedAttributes& attributes) {
    ::umask(attributes.umask);
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        const auto which = static_cast<__rlimit_resource>(resource);
        rlimit own;
        // Failures of setrlimit are ignored, so an unpermitted change leaves the limit as it was.
        if (::getrlimit(which, &own) == 0 && !same_limit(own, attributes.limits[resource])) {
            ::setrlimit(which, &attributes.limits[resource]);
        }
    }
    if (!attributes.cpus.empty()) {
        cpu_set_t wanted, own;
        CPU_ZERO(&wanted);
        for (int cpu : attributes.cpus) {
            // CPU numbers outside [0, CPU_SETSIZE) are dropped without notice.
            if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &wanted);
        }
        if (::sched_getaffinity(0, sizeof own, &own) != 0 || !CPU_EQUAL(&own, &wanted)) {
            ::sched_setaffinity(0, sizeof wanted, &wanted);
        }
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    // If the current value cannot be read, the set is attempted anyway.
    if (errno != 0 || nice != attributes.nice) ::setpriority(PRIO_PROCESS, 0, attributes.nice);
}

// <umask> <nice> <2 numbers per limit> <cpu>...
std::vector<std::string> attribute_texts(const InheritedAttributes& attributes) {
    // umask is written in decimal: 022 travels as "18", which parse reads back in base 10.
    std::vector<std::string> texts{std::to_string(attributes.umask), std::to_string(attributes.nice)};
    for (const rlimit& limit : attributes.limits) {
        texts.push_back(std::to_string(limit.rlim_cur));
        texts.push_back(std::to_string(limit.rlim_max));
    }
    for (int cpu : attributes.cpus) texts.push_back(std::to_string(cpu));
    return texts;
}

std::optional<InheritedAttributes> attributes_from_texts(const std::vector<std::string>& texts) {
    // With n limits, the first 2 + 2n texts are fixed; any further text is a CPU number. If there
    // are none, cpus stays empty and take_on leaves the affinity alone.
    constexpr size_t kFixed = 2 + 2 * RLIM_NLIMITS;
    if (texts.size() < kFixed) return std::nullopt;
    InheritedAttributes attributes;
    if (!parse(texts[0], attributes.umask) || !parse(texts[1], attributes.nice)) return std::nullopt;
    for (size_t i = 0; i < RLIM_NLIMITS; ++i) {
        if (!parse(texts[2 + 2 * i], attributes.limits[i].rlim_cur) ||
            !parse(texts[3 + 2 * i], attributes.limits[i].rlim_max)) {
            return std::nullopt;
        }
    }
    for (size_t i = kFixed; i < texts.size(); ++i) {
        int cpu = 0;
        if (!parse(texts[i], cpu)) return std::nullopt;
        attributes.cpus.push_back(cpu);
    }
    return attributes;
}

Credentials current_credentials() {
    Credentials credentials{::getuid(), ::geteuid(), ::getgid(), ::getegid(), {}};
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        credentials.groups.resize(static_cast<size_t>(count));
        // The group list may change between the two calls; a failed second call (-1) leaves the
        // list empty.
        credentials.groups.resize(static_cast<size_t>(std::max(0, ::getgroups(count, credentials.groups.data()))));
    }
    return credentials;
}

}  // namespace velquin
