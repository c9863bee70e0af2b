/*
 * Locates the supervisor program beside the binary that holds this code, checks that it can be
 * executed, and gives supervisor errors a category whose messages name that path.
 */
#include "core/process/supervisor_program.h"

#include <dlfcn.h>
#include <unistd.h>

namespace velquin {

namespace {

// dladdr on a function of this file yields the path of the loaded file that contains it, so
// /x/lib/mod.so gives /x/lib; with no answer or no slash, "." is used.
std::string directory_of_this_binary() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&supervisor_program), &info) == 0 || info.dli_fname == nullptr) {
        return ".";
    }
    const std::string binary = info.dli_fname;
    const auto slash = binary.rfind('/');
    return slash == std::string::npos ? "." : binary.substr(0, slash);
}

class SupervisorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "velquin supervisor"; }
    std::string message(int value) const override {
        if (static_cast<SupervisorError>(value) == SupervisorError::Unavailable) {
            return "the process supervisor " + supervisor_program() +
                   " is missing or not executable (it is installed with velquin; reinstall the "
                   "package)";
        }
        return "the process supervisor " + supervisor_program() + " could not be started";
    }
};

}  // namespace

const std::string& supervisor_program() {
    // A function-local static, so the lookup runs on the first call only and every later call
    // returns the same string.
    static const std::string path = directory_of_this_binary() + "/" + kSupervisorName;
    return path;
}

std::error_code check_supervisor() {
    if (::access(supervisor_program().c_str(), X_OK) != 0) return SupervisorError::Unavailable;
    return {};
}

std::error_code make_error_code(SupervisorError error) {
    static const SupervisorCategory category;
    return {static_cast<int>(error), category};
}

}  // namespace velquin
