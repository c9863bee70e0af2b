#include "python/src/panic.h"

namespace py = pybind11;

namespace velquin::python {

void register_panic_exception(py::module_& module) {
    // Not added to __all__: callers never raise it, they only need to be able to name it.
    py::register_exception<Panic>(module, "PanicException", PyExc_BaseException);
}

std::string panic_message(const char* invariant, const std::exception& cause) {
    return std::string(invariant) + ": " + cause.what();
}

}  // namespace velquin::python
