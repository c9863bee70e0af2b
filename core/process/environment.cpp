/*
 * Prepares the environment a child starts with and the paths its program is tried at, working on
 * copies of NAME=VALUE strings rather than on environ. A snapshot of environ is taken once;
 * override pairs are then layered over it, replacing a name in place or appending a new one.
 * Lookups read the last entry for a name, and program resolution splits the child's PATH into the
 * candidate paths exec tries in turn.
 */
#include "core/process/environment.h"

#include <unistd.h>

#include <unordered_map>

extern char** environ;

namespace velquin {

namespace {

// An entry without '=' yields npos, so the whole entry counts as its name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

EnvironmentSnapshot snapshot_environment() {
    auto entries = std::make_shared<EnvironmentEntries>();
    // The null check covers an environ that has been cleared to null.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries->emplace_back(*entry);
    }
    return entries;
}

EnvironmentEntries layer_environment(const EnvironmentEntries& inherited, const EnvPairs& overrides) {
    EnvironmentEntries entries;
    entries.reserve(inherited.size() + overrides.size());
    std::unordered_map<std::string, size_t> index_by_name;
    for (const auto& entry : inherited) {
        index_by_name.emplace(std::string(name_of(entry)), entries.size());
        entries.push_back(entry);
    }
    for (const auto& [name, value] : overrides) {
        std::string entry = name + "=" + value;
        // For example, inherited {"A=1","B=2"} with overrides (B,3),(C,4),(C,5) gives
        // {"A=1","B=3","C=5"}: B is replaced in place, C is appended once and then overwritten.
        auto [it, inserted] = index_by_name.emplace(name, entries.size());
        if (inserted) {
            entries.push_back(std::move(entry));
        } else {
            entries[it->second] = std::move(entry);
        }
    }
    return entries;
}

std::optional<std::string> find_variable(const EnvironmentEntries& entries, std::string_view name) {
    // Walking backwards makes the last entry for a name win; entries without '=' never match.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const size_t equals = it->find('=');
        if (equals != std::string::npos && std::string_view(*it).substr(0, equals) == name) {
            return it->substr(equals + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_layered_variable(const EnvironmentEntries& inherited,
                                                 const EnvPairs& overrides, std::string_view name) {
    // Searching the overrides last-first gives the same answer as layer_environment, where a later
    // pair wins.
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    return find_variable(inherited, name);
}

std::string default_search_path() {
    // A null buffer asks only for the length, including the NUL; 0 means confstr has no value,
    // hence the fixed fallback.
    const size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size == 0) return "/bin:/usr/bin";
    std::string path(size, '\0');
    ::confstr(_CS_PATH, path.data(), size);
    path.resize(size - 1);  // confstr counts the terminating NUL
    return path;
}

std::string child_search_path(const EnvironmentEntries& child_env) {
    // A PATH that is set but empty yields one empty directory, so the program is tried in the
    // working directory alone.
    return find_variable(child_env, "PATH").value_or(default_search_path());
}

std::vector<std::string> exec_candidates(const std::string& program, const EnvironmentEntries& child_env) {
    // An empty name is tried as it is, so that exec reports the same error as execvp.
    if (program.empty() || program.find('/') != std::string::npos) return {program};
    const std::string search_path = child_search_path(child_env);
    std::vector<std::string> candidates;
    size_t begin = 0;
    for (;;) {
        // For example, PATH "/bin::/usr/bin/" and program "ls" give "/bin/ls", "ls",
        // "/usr/bin/ls"; with end at npos, substr takes the rest of the string.
        const size_t end = search_path.find(':', begin);
        std::string directory = search_path.substr(begin, end - begin);
        if (directory.empty()) {
            candidates.push_back(program);  // the working directory, as execvp reads it
        } else {
            if (directory.back() != '/') directory += '/';
            candidates.push_back(directory + program);
        }
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return candidates;
}

}  // namespace velquin
