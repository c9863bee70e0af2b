// Requests enter as any Python object carrying the request attributes (the binding record
// `ReqData`). Extraction reads them, with the interpreter lock held, into plain C++ data;
// conversion then parses the sandbox and approval texts, which is where a request can be
// rejected without raising.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/errors/result.h"
#include "core/request/run_request.h"

namespace velquin::python {

// A request as read from Python: everything but the two enumeration texts is final.
struct ReqData {
    RunRequest request;
    std::optional<std::string> sandbox;
    std::optional<std::string> approval;
    // The first field whose text has no UTF-8 form (a lone surrogate), with where in it;
    // conversion refuses the request as invalid, naming the field.
    std::optional<std::string> invalid_text;
};

// Reads the 29 request attributes in their fixed order. Raises AttributeError for a
// missing attribute and TypeError naming ReqData and the attribute for a wrong type;
// text with a lone surrogate is kept as `invalid_text` for conversion to refuse.
ReqData extract_request(pybind11::handle req);

// Every element of `reqs` (a sequence, not a str), in order; the first failure raises.
std::vector<ReqData> extract_requests(pybind11::handle reqs);

// Parses sandbox, then approval. An unknown text is a bare invalid-request error
// ("unknown sandbox mode: X"), without the prefix that builder failures carry. Then
// refuses, as a bare invalid-request error naming the field, text that cannot be encoded
// (a lone surrogate) and a NUL character in any field that reaches the agent's command
// line, environment or working directory (only the prompt and stdin may hold one: they
// travel as the agent's input).
Result<RunRequest> to_run_request(ReqData data);

}  // namespace velquin::python
