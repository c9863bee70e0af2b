// Decoding of the app server's three account results into their records. Scalars are
// read leniently (see lenient_readers.h); only structure fails: text that is not one JSON
// value, a non-object where a record is required, a null where a required record, map
// value or list element is expected, and a field given twice under either of its names.
#pragma once

#include <string>
#include <string_view>

#include "core/account/account_records.h"
#include "core/account/lenient_readers.h"
#include "core/errors/result.h"
#include "core/json/json_value.h"

namespace velquin {

// A decoded record, or the JSON reader's message when decoding failed.
template <class Record>
using Decoded = Result<Record, std::string>;

Decoded<RateLimitsResponse> decode_rate_limits_response(std::string_view text);
Decoded<AccountTokenUsage> decode_account_token_usage(std::string_view text);
Decoded<AccountResponse> decode_account_response(std::string_view text);

// The value as the lenient readers see it.
JsonScalar json_scalar(const JsonValue& value);

}  // namespace velquin
