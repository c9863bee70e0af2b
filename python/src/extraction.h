// Reading plain values out of caller-supplied Python objects, with the error texts that
// name the binding record and field: "failed to extract field ReqData.add_dirs: 'str'
// object cannot be converted to 'Sequence'". Shared by every record the module reads.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/request/run_request.h"

namespace velquin::python {

// A value of the wrong type; the record reader adds the record and field names.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The type's qualified name as Python shows it ("int", "NoneType", "list").
std::string python_type_name(pybind11::handle value);

// "'<type>' object cannot be converted to '<target>'".
ConversionError cannot_convert(pybind11::handle value, const char* target);

// Value converters. None is accepted only by the optional ones and by the readers below
// that give None a meaning (empty list, false, no entries).
std::string convert_str(pybind11::handle value);
std::optional<std::string> convert_optional_str(pybind11::handle value);
// A path: a str, or an os.PathLike whose __fspath__ gives a str (bytes paths are refused,
// as a str field refuses bytes).
std::string convert_path(pybind11::handle value);
std::optional<std::string> convert_optional_path(pybind11::handle value);
std::vector<std::string> convert_path_list(pybind11::handle value);
// bool, or a numpy boolean; None is false; integers are refused.
bool convert_flag(pybind11::handle value);
// Any sequence of str except a str itself; None is the empty list.
std::vector<std::string> convert_str_list(pybind11::handle value);
// A dict from str to str, in the dict's order; None gives no entries.
EnvPairs convert_str_dict(pybind11::handle value);
// A sequence that is not a str, as a list of its elements.
std::vector<pybind11::object> convert_sequence(pybind11::handle value);

// "failed to extract field <record>.<field>: <inner>".
pybind11::type_error field_type_error(const char* record, const char* field,
                                      const std::string& inner);

// Reads attribute `field` of `object` and converts it. A missing attribute raises the
// attribute error itself; a conversion failure raises a TypeError naming the record and
// field, with the inner failure's text after a colon.
template <class Convert>
auto read_field(pybind11::handle object, const char* record, const char* field,
                Convert&& convert) {
    pybind11::object value = object.attr(field);
    try {
        return convert(value);
    } catch (const ConversionError& error) {
        throw field_type_error(record, field, error.what());
    } catch (const pybind11::type_error& error) {
        // A field of a nested record (ConfigData inside ReqData.config) named its own field.
        throw field_type_error(record, field, error.what());
    } catch (pybind11::error_already_set& error) {
        // A failure inside a nested record or a custom sequence: wrap it like pyo3-style
        // records do, but let KeyboardInterrupt and friends through untouched.
        if (!error.matches(PyExc_Exception)) throw;
        throw field_type_error(record, field, pybind11::str(error.value()));
    }
}

// An optional unsigned 32-bit argument: None is absent; a non-integer raises TypeError
// naming the argument, an integer outside 0..4294967295 raises OverflowError.
std::optional<uint32_t> convert_optional_u32(pybind11::handle value, const char* argument);

}  // namespace velquin::python
