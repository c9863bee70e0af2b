// A run error as plain data and back, and its fields for the `velquin` package. The
// package reads an error's program, error number, directory, agent text and closed set
// from these fields; it never parses the display text.
#pragma once

#include <pybind11/pybind11.h>

#include "core/errors/run_error.h"
#include "python/src/state_reader.h"

namespace velquin::python {

// Adds to a PyError's state what no property shows but a copy must keep: the failing
// line of a decode error and the structured fields, each only when the error has it.
void add_error_fields(pybind11::dict& state, const RunError& error);

// The error a PyError state describes: the inverse of its state.
RunError read_error(StateReader& r);

// Registers the private `_error_fields(error)` and `_closed_sets()` functions.
void register_error_fields(pybind11::module_& module);

}  // namespace velquin::python
