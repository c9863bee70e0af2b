#include "core/errors/os_error.h"

#include <string.h>

namespace velquin {

namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which may or may not be
// the buffer), the XSI one returns 0 or an error number and fills the buffer. Overloads
// on the return type accept whichever the C library declares.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int status, const char* buffer) {
    return status == 0 ? buffer : nullptr;
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256] = {0};
    const char* text = strerror_result(strerror_r(error_number, buffer, sizeof buffer), buffer);
    std::string out = (text != nullptr && *text != '\0')
                          ? std::string(text)
                          : "Unknown error " + std::to_string(error_number);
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
