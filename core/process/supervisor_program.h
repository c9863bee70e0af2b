// Where the supervisor program (core/supervisor) is: beside the binary that holds this
// code, which is the extension module when velquin runs from Python (the package installs
// both into the same directory), or a test or bench program.
#pragma once

#include <string>
#include <system_error>

namespace velquin {

inline constexpr const char* kSupervisorName = "velquin-supervisor";

// The supervisor's path, found once.
const std::string& supervisor_program();

// Empty when the supervisor can be started, otherwise SupervisorError::Unavailable.
std::error_code check_supervisor();

// Why a run could not start its supervisor; the message names the program's path.
enum class SupervisorError { Unavailable = 1, Failed };
std::error_code make_error_code(SupervisorError error);

}  // namespace velquin

template <>
struct std::is_error_code_enum<velquin::SupervisorError> : std::true_type {};
