// The one textual form of an operating-system error used in every "agent process error"
// detail: the system's text for the error number, then " (os error N)", for example
// "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace velquin {

std::string os_error_text(int error_number);

// Errors of the system or generic category (errno values) use os_error_text(value); any
// other category yields its own message.
std::string os_error_text(const std::error_code& error);

}  // namespace velquin
