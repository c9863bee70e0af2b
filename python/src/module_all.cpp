#include "python/src/module_all.h"

namespace py = pybind11;

namespace velquin::python {

void add_to_all(py::module_& module, const char* name) {
    if (!py::hasattr(module, "__all__")) module.attr("__all__") = py::list();
    module.attr("__all__").cast<py::list>().append(name);
}

}  // namespace velquin::python
