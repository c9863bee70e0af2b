// EnvPairs: environment variables to set for a child, as (name, value) in the order given;
// a later pair for the same name wins. Requests carry them and process/ applies them, so
// the type lives below both.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velquin {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace velquin
