// The environment a child starts with, and where its program is looked for.
//
// The inherited part is a snapshot of our own environment taken by the caller, never read
// from `environ` on a runtime worker: another thread may be changing the environment at
// that moment (Python's os.environ writes call putenv, and glibc then reallocates and
// frees the array a worker would be walking).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/env_pairs.h"

namespace velquin {

// "NAME=VALUE" entries.
using EnvironmentEntries = std::vector<std::string>;
using EnvironmentSnapshot = std::shared_ptr<const EnvironmentEntries>;

// Copies our process's environment. Take it on the thread that asks for the work, at a
// moment no one else may change the environment (a Python caller holds the interpreter
// lock, which os.environ writes hold too).
EnvironmentSnapshot snapshot_environment();

// The inherited entries with `overrides` applied in order: a later pair for the same
// name wins, and a new name is appended.
EnvironmentEntries layer_environment(const EnvironmentEntries& inherited, const EnvPairs& overrides);

// The value of `name` in `entries` (the last entry wins), absent when unset.
std::optional<std::string> find_variable(const EnvironmentEntries& entries, std::string_view name);

// The value of `name` in layer_environment(inherited, overrides), without building it.
std::optional<std::string> find_layered_variable(const EnvironmentEntries& inherited,
                                                 const EnvPairs& overrides, std::string_view name);

// The PATH the child's program is looked up in: its own PATH, or the C library's default
// search path when it has none.
std::string child_search_path(const EnvironmentEntries& child_env);

// The paths the child tries in turn, as execvp would: the program itself when it names a
// path (contains '/'), else the program in each directory of the child's PATH (the
// C library's default search path when PATH is unset; an empty entry is the working
// directory). Resolved here, in the parent, from the child's own environment, so that a
// PATH given for the child decides where its program is found.
std::vector<std::string> exec_candidates(const std::string& program, const EnvironmentEntries& child_env);

}  // namespace velquin
