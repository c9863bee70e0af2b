/*
 * Turns the JSON text of three account results into their records. decode_with parses the text
 * once into a JsonDocument and hands its root to a record reader. Each reader gives read_record a
 * key table that maps both the snake_case and the camelCase spelling of a key to one field id,
 * then fills that field in a callback. Scalar members go through json_scalar and the lenient
 * readers, nested records through read_optional, and maps and lists through read_map and
 * read_array, so any reader's false travels up to decode_with. There the partly filled record is
 * dropped and the document's error is returned.
 */
#include "core/account/account_decoding.h"

namespace velquin {

JsonScalar json_scalar(const JsonValue& value) {
    // Classifies a value for the lenient readers: arrays, objects and numbers that cannot be read
    // at all become compound.
    switch (value.type()) {
        case JsonType::Null: return JsonScalar::null();
        case JsonType::Bool: {
            bool flag = false;
            // The type is already known to be Bool, so the result of the read is not checked.
            value.read_bool(flag);
            return JsonScalar::of_bool(flag);
        }
        case JsonType::String: {
            std::string text;
            value.read_string(text);
            return JsonScalar::of_text(std::move(text));
        }
        case JsonType::Number: {
            // Integer-ness is a property of how the number is written, not of its value:
            // 1700000000.0 is a float.
            const bool written_as_integer = value.raw().find_first_of(".eE") == std::string_view::npos;
            // For example, "42" reads as signed, and "18446744073709551615" overflows int64 and
            // reads as unsigned. "99999999999999999999" fits neither and falls through to a
            // double. "1e3" skips both integer reads and becomes the real 1000.0.
            int64_t signed_value = 0;
            uint64_t unsigned_value = 0;
            if (written_as_integer && value.read_int64(signed_value)) return JsonScalar::of_signed(signed_value);
            if (written_as_integer && value.read_uint64(unsigned_value)) return JsonScalar::of_unsigned(unsigned_value);
            double real = 0.0;
            // A literal beyond the double range reads as nothing usable at all.
            if (!value.read_number(real)) return JsonScalar::compound();
            return JsonScalar::of_real(real);
        }
        case JsonType::Array:
        case JsonType::Object: return JsonScalar::compound();
    }
    // Reached only for a type outside the listed cases.
    return JsonScalar::null();
}

namespace {

std::string lenient_text_or_empty(const JsonValue& value) {
    // A null, or anything lenient_text yields nothing for, becomes "" for fields held as plain
    // strings.
    return lenient_text(json_scalar(value)).value_or(std::string());
}

// Reads an optional nested record: null means absent, anything else must be the record.
template <class Record, class ReadRecord>
bool read_optional(const JsonValue& value, std::optional<Record>& out, ReadRecord read) {
    // out is left untouched for null, and also when the nested read fails, because the record is
    // built separately and moved in only on success.
    if (value.is_null()) return true;
    Record record;
    if (!read(value, record)) return false;
    out = std::move(record);
    return true;
}

bool read_window(const JsonValue& value, AccountRateLimitWindow& out) {
    // The enum ids drive the switch below; both spellings of a key map to the same id.
    enum : uint8_t { UsedPercent, WindowDurationMins, ResetsAt };
    static constexpr JsonKey keys[] = {
        {"used_percent", UsedPercent}, {"usedPercent", UsedPercent},
        {"window_duration_mins", WindowDurationMins}, {"windowDurationMins", WindowDurationMins},
        {"resets_at", ResetsAt}, {"resetsAt", ResetsAt},
    };
    return value.read_record("AccountRateLimitWindow", keys, [&](uint8_t field, JsonValue member) {
        JsonScalar scalar = json_scalar(member);
        switch (field) {
            case UsedPercent: out.used_percent = lenient_number(scalar); break;
            case WindowDurationMins: out.window_duration_mins = lenient_integer(scalar); break;
            case ResetsAt: out.resets_at = lenient_integer(scalar); break;
        }
        // Every member is accepted, so a failure for this record can only come from read_record
        // itself.
        return true;
    });
}

bool read_credits(const JsonValue& value, AccountCredits& out) {
    enum : uint8_t { HasCredits, Unlimited, Balance };
    static constexpr JsonKey keys[] = {
        {"has_credits", HasCredits}, {"hasCredits", HasCredits},
        {"unlimited", Unlimited}, {"balance", Balance},
    };
    return value.read_record("AccountCredits", keys, [&](uint8_t field, JsonValue member) {
        JsonScalar scalar = json_scalar(member);
        switch (field) {
            case HasCredits: out.has_credits = lenient_flag(scalar); break;
            case Unlimited: out.unlimited = lenient_flag(scalar); break;
            case Balance: out.balance = lenient_text(scalar); break;
        }
        return true;
    });
}

bool read_spend_limit(const JsonValue& value, AccountSpendLimit& out) {
    enum : uint8_t { Limit, Used, RemainingPercent, ResetsAt };
    static constexpr JsonKey keys[] = {
        {"limit", Limit}, {"used", Used},
        {"remaining_percent", RemainingPercent}, {"remainingPercent", RemainingPercent},
        {"resets_at", ResetsAt}, {"resetsAt", ResetsAt},
    };
    return value.read_record("AccountSpendLimit", keys, [&](uint8_t field, JsonValue member) {
        JsonScalar scalar = json_scalar(member);
        switch (field) {
            case Limit: out.limit = lenient_number(scalar); break;
            case Used: out.used = lenient_number(scalar); break;
            case RemainingPercent: out.remaining_percent = lenient_number(scalar); break;
            case ResetsAt: out.resets_at = lenient_integer(scalar); break;
        }
        return true;
    });
}

bool read_rate_limits(const JsonValue& value, AccountRateLimits& out) {
    enum : uint8_t { LimitId, LimitName, Primary, Secondary, Credits, PlanType, ReachedType, Individual };
    static constexpr JsonKey keys[] = {
        {"limit_id", LimitId}, {"limitId", LimitId},
        {"limit_name", LimitName}, {"limitName", LimitName},
        {"primary", Primary}, {"secondary", Secondary}, {"credits", Credits},
        {"plan_type", PlanType}, {"planType", PlanType},
        {"rate_limit_reached_type", ReachedType}, {"rateLimitReachedType", ReachedType},
        {"individual_limit", Individual}, {"individualLimit", Individual},
    };
    return value.read_record("AccountRateLimits", keys, [&](uint8_t field, JsonValue member) {
        switch (field) {
            case LimitId: out.limit_id = lenient_text_or_empty(member); return true;
            case LimitName: out.limit_name = lenient_text_or_empty(member); return true;
            // Nested records return read_optional's result, so a malformed window, credits or
            // spend limit fails the whole limit set.
            case Primary: return read_optional(member, out.primary, read_window);
            case Secondary: return read_optional(member, out.secondary, read_window);
            case Credits: return read_optional(member, out.credits, read_credits);
            case PlanType: out.plan_type = lenient_text_or_empty(member); return true;
            case ReachedType: out.rate_limit_reached_type = lenient_text_or_empty(member); return true;
            case Individual: return read_optional(member, out.individual_limit, read_spend_limit);
        }
        return true;
    });
}

// Limit id to limit set; null is an empty map, a later key replaces an earlier one.
bool read_rate_limits_map(const JsonValue& value,
                          std::unordered_map<std::string, AccountRateLimits>& out) {
    if (value.is_null()) return true;
    return value.read_map([&](std::string_view key, JsonValue entry) {
        AccountRateLimits limits;
        if (!read_rate_limits(entry, limits)) return false;
        // The map is indexed by a copy of the key, so the stored keys do not depend on the
        // document's text.
        out[std::string(key)] = std::move(limits);
        return true;
    });
}

bool read_rate_limits_response(const JsonValue& value, RateLimitsResponse& out) {
    enum : uint8_t { RateLimits, ByLimitId };
    static constexpr JsonKey keys[] = {
        {"rate_limits", RateLimits}, {"rateLimits", RateLimits},
        {"rate_limits_by_limit_id", ByLimitId}, {"rateLimitsByLimitId", ByLimitId},
    };
    return value.read_record("RateLimitsResponse", keys, [&](uint8_t field, JsonValue member) {
        // rate_limits goes straight to read_rate_limits rather than through read_optional, so null
        // is not treated as absent for it. Any other id can only be ByLimitId.
        if (field == RateLimits) return read_rate_limits(member, out.rate_limits);
        return read_rate_limits_map(member, out.rate_limits_by_limit_id);
    });
}

bool read_summary(const JsonValue& value, AccountTokenUsageSummary& out) {
    enum : uint8_t { Lifetime, PeakDaily, LongestTurn, CurrentStreak, LongestStreak };
    static constexpr JsonKey keys[] = {
        {"lifetime_tokens", Lifetime}, {"lifetimeTokens", Lifetime},
        {"peak_daily_tokens", PeakDaily}, {"peakDailyTokens", PeakDaily},
        {"longest_running_turn_sec", LongestTurn}, {"longestRunningTurnSec", LongestTurn},
        {"current_streak_days", CurrentStreak}, {"currentStreakDays", CurrentStreak},
        {"longest_streak_days", LongestStreak}, {"longestStreakDays", LongestStreak},
    };
    // Indexed by the field id, so the pointers must stay in the enum's order. Lifetime is 0 and
    // fills lifetime_tokens; LongestStreak is 4 and fills longest_streak_days.
    std::optional<std::string>* fields[] = {&out.lifetime_tokens, &out.peak_daily_tokens,
                                            &out.longest_running_turn_sec, &out.current_streak_days,
                                            &out.longest_streak_days};
    return value.read_record("AccountTokenUsageSummary", keys, [&](uint8_t field, JsonValue member) {
        *fields[field] = lenient_text(json_scalar(member));
        return true;
    });
}

bool read_daily_bucket(const JsonValue& value, AccountTokenUsageDailyBucket& out) {
    enum : uint8_t { StartDate, Tokens };
    static constexpr JsonKey keys[] = {
        {"start_date", StartDate}, {"startDate", StartDate}, {"tokens", Tokens},
    };
    return value.read_record("AccountTokenUsageDailyBucket", keys, [&](uint8_t field, JsonValue member) {
        (field == StartDate ? out.start_date : out.tokens) = lenient_text_or_empty(member);
        return true;
    });
}

bool read_daily_buckets(const JsonValue& value, std::vector<AccountTokenUsageDailyBucket>& out) {
    // A null list leaves out empty.
    if (value.is_null()) return true;
    return value.read_array([&](JsonValue element) {
        AccountTokenUsageDailyBucket bucket;
        // A bad element stops the read. Buckets already appended stay in out, but decode_with
        // drops them together with the record.
        if (!read_daily_bucket(element, bucket)) return false;
        out.push_back(std::move(bucket));
        return true;
    });
}

bool read_token_usage(const JsonValue& value, AccountTokenUsage& out) {
    enum : uint8_t { Summary, DailyBuckets };
    static constexpr JsonKey keys[] = {
        {"summary", Summary},
        {"daily_usage_buckets", DailyBuckets}, {"dailyUsageBuckets", DailyBuckets},
    };
    return value.read_record("AccountTokenUsage", keys, [&](uint8_t field, JsonValue member) {
        if (field == Summary) return read_summary(member, out.summary);
        // With two ids, anything other than Summary is the bucket list.
        return read_daily_buckets(member, out.daily_usage_buckets);
    });
}

bool read_account(const JsonValue& value, AccountUsageAccount& out) {
    enum : uint8_t { Type, Email, PlanType, RequiresAuth };
    static constexpr JsonKey keys[] = {
        {"type", Type}, {"email", Email},
        {"plan_type", PlanType}, {"planType", PlanType},
        {"requires_openai_auth", RequiresAuth}, {"requiresOpenaiAuth", RequiresAuth},
    };
    return value.read_record("AccountUsageAccount", keys, [&](uint8_t field, JsonValue member) {
        switch (field) {
            case Type: out.type = lenient_text_or_empty(member); break;
            case Email: out.email = lenient_text_or_empty(member); break;
            case PlanType: out.plan_type = lenient_text_or_empty(member); break;
            // This field is a flag, so it uses lenient_flag instead of the empty-string fallback.
            case RequiresAuth: out.requires_openai_auth = lenient_flag(json_scalar(member)); break;
        }
        return true;
    });
}

bool read_account_response(const JsonValue& value, AccountResponse& out) {
    enum : uint8_t { Account, RequiresAuth };
    static constexpr JsonKey keys[] = {
        {"account", Account},
        {"requires_openai_auth", RequiresAuth}, {"requiresOpenaiAuth", RequiresAuth},
    };
    return value.read_record("AccountResponse", keys, [&](uint8_t field, JsonValue member) {
        // The account is optional; the other id can only be RequiresAuth.
        if (field == Account) return read_optional(member, out.account, read_account);
        out.requires_openai_auth = lenient_flag(json_scalar(member));
        return true;
    });
}

// Parses `text` as one JSON value and reads it with `read`.
template <class Record, class ReadRecord>
Decoded<Record> decode_with(std::string_view text, ReadRecord read) {
    JsonDocument document(text);
    Record record;
    // One error path serves both a parse failure and a reader failure, and the half-filled record
    // is discarded in both cases.
    if (!document.ok() || !read(document.root(), record)) return document.error();
    return record;
}

}  // namespace

Decoded<RateLimitsResponse> decode_rate_limits_response(std::string_view text) {
    // The three public decoders differ only in record type and top-level reader.
    return decode_with<RateLimitsResponse>(text, read_rate_limits_response);
}

Decoded<AccountTokenUsage> decode_account_token_usage(std::string_view text) {
    return decode_with<AccountTokenUsage>(text, read_token_usage);
}

Decoded<AccountResponse> decode_account_response(std::string_view text) {
    return decode_with<AccountResponse>(text, read_account_response);
}

}  // namespace velquin
