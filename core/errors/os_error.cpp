#include "core/errors/os_error.h"

namespace velquin {

std::string os_error_text(int error_number) {
    // The system category's message is the C library's text for the number ("Unknown
    // error N" for numbers it does not know).
    std::string out = std::system_category().message(error_number);
    out += " (os error ";
    out += std::to_string(error_number);
    out += ')';
    return out;
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() ||
        error.category() == std::generic_category()) {
        return os_error_text(error.value());
    }
    return error.message();
}

}  // namespace velquin
