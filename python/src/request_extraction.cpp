#include "python/src/request_extraction.h"

#include "python/src/extraction.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

constexpr const char* kRecord = "ReqData";
constexpr const char* kConfigRecord = "ConfigData";

// Text with a lone surrogate, which has no UTF-8 form. The type was right, so it is not
// a type error: the field is remembered and the request refused as invalid, as an unknown
// sandbox is. Thrown past read_field (which wraps only conversion and Python failures).
struct InvalidText {
    Py_ssize_t index;
};

// `convert`, turning the encoding failure of a lone surrogate into InvalidText.
template <typename Convert>
auto refusing_invalid_text(Convert convert) {
    return [convert](py::handle value) {
        try {
            return convert(value);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_UnicodeEncodeError)) throw;
            Py_ssize_t index = py::cast<Py_ssize_t>(error.value().attr("start"));
            throw InvalidText{index};
        }
    };
}

// One configuration override: any object with `key` and `value`, both str.
ConfigOverride convert_config_entry(py::handle entry) {
    ConfigOverride override_entry;
    override_entry.key = read_field(entry, kConfigRecord, "key", refusing_invalid_text(convert_str));
    override_entry.value =
        read_field(entry, kConfigRecord, "value", refusing_invalid_text(convert_str));
    return override_entry;
}

std::vector<ConfigOverride> convert_config(py::handle value) {
    std::vector<ConfigOverride> entries;
    if (value.is_none()) return entries;
    for (const py::object& entry : convert_sequence(value)) {
        entries.push_back(convert_config_entry(entry));
    }
    return entries;
}

// Reads the request's attributes one by one, keeping the first field with invalid text.
class Reader {
public:
    Reader(py::handle req, ReqData& data) : req_(req), data_(data) {}

    template <typename Convert>
    auto read(const char* field, Convert convert) -> decltype(convert(py::handle())) {
        try {
            return read_field(req_, kRecord, field, refusing_invalid_text(convert));
        } catch (const InvalidText& invalid) {
            if (!data_.invalid_text) {
                data_.invalid_text = std::string("request field '") + field +
                                     "' is not valid text (a lone surrogate at index " +
                                     std::to_string(invalid.index) + ")";
            }
            return {};
        }
    }

    // Shorthands that keep the attribute list below readable, one line per attribute.
    std::string text(const char* field) {
        return read(field, convert_optional_str).value_or(std::string());
    }
    std::optional<std::string> optional_text(const char* field) {
        return read(field, convert_optional_str);
    }
    std::vector<std::string> text_list(const char* field) { return read(field, convert_str_list); }
    std::optional<std::string> optional_path(const char* field) {
        return read(field, convert_optional_path);
    }
    std::vector<std::string> path_list(const char* field) { return read(field, convert_path_list); }
    bool flag(const char* field) { return read_field(req_, kRecord, field, convert_flag); }

private:
    py::handle req_;
    ReqData& data_;
};

// The text as a Python repr would show it, NUL and other control characters escaped, so
// that a refusal shows the value it refused.
std::string shown(std::string_view text) {
    static const char* kHex = "0123456789abcdef";
    std::string out = "'";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "'";
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL cannot pass through exec's arguments, environment or working directory; the
// launcher would refuse it later as a process failure ("nul byte found in provided
// data"), which hid that the request itself was at fault and which field.
std::optional<std::string> nul_refusal(const RunRequest& r) {
    std::optional<std::string> refusal;
    auto check = [&refusal](const std::string& field, const std::string& text) {
        if (!refusal && has_nul(text)) {
            refusal = "request field '" + field + "': " + shown(text) + " contains a NUL character";
        }
    };
    auto check_optional = [&check](const char* field, const std::optional<std::string>& text) {
        if (text) check(field, *text);
    };
    auto check_list = [&check](const char* field, const std::vector<std::string>& texts) {
        for (size_t i = 0; i < texts.size(); ++i) {
            check(std::string(field) + "[" + std::to_string(i) + "]", texts[i]);
        }
    };
    check_optional("dir", r.dir);
    check_list("add_dirs", r.add_dirs);
    check_list("images", r.images);
    check_optional("model", r.model);
    check_optional("profile", r.profile);
    check_optional("permission_mode", r.permission_mode);
    check_list("allowed_tools", r.allowed_tools);
    check_list("disallowed_tools", r.disallowed_tools);
    for (size_t i = 0; i < r.config.size(); ++i) {
        check("config[" + std::to_string(i) + "].key", r.config[i].key);
        check("config[" + std::to_string(i) + "].value", r.config[i].value);
    }
    check_list("enable", r.enable);
    check_list("disable", r.disable);
    check_optional("output_schema_path", r.output_schema_path);
    check_optional("output_schema", r.output_schema);
    check_optional("output_last_message_path", r.output_last_message_path);
    for (const auto& [name, value] : r.env) {
        check("env key", name);
        check("env[" + shown(name) + "]", value);
    }
    check_optional("resume_id", r.resume_id);
    return refusal;
}

}  // namespace

ReqData extract_request(py::handle req) {
    // The order of these reads is part of the interface: it decides which of several
    // faults is reported, so keep it exactly as the attributes are listed.
    ReqData data;
    RunRequest& r = data.request;
    Reader read(req, data);
    r.prompt = read.text("prompt");
    r.stdin_text = read.optional_text("stdin");
    r.dir = read.optional_path("dir");
    r.add_dirs = read.path_list("add_dirs");
    r.images = read.path_list("images");
    r.model = read.optional_text("model");
    r.profile = read.optional_text("profile");
    data.sandbox = read.optional_text("sandbox");
    data.approval = read.optional_text("approval");
    r.permission_mode = read.optional_text("permission_mode");
    r.allowed_tools = read.text_list("allowed_tools");
    r.disallowed_tools = read.text_list("disallowed_tools");
    r.config = read.read("config", convert_config);
    r.enable = read.text_list("enable");
    r.disable = read.text_list("disable");
    r.strict_config = read.flag("strict_config");
    r.persistent = read.flag("persistent");
    r.ignore_user_config = read.flag("ignore_user_config");
    r.ignore_rules = read.flag("ignore_rules");
    r.require_git_repo = read.flag("require_git_repo");
    r.output_schema_path = read.optional_path("output_schema_path");
    r.output_schema = read.optional_text("output_schema");
    r.output_last_message_path = read.optional_path("output_last_message_path");
    r.dangerously_bypass_sandbox = read.flag("dangerously_bypass_sandbox");
    r.dangerously_bypass_hooks = read.flag("dangerously_bypass_hooks");
    r.env = read.read("env", convert_str_dict);
    r.resume_id = read.optional_text("resume_id");
    r.resume_last = read.flag("resume_last");
    r.resume_all = read.flag("resume_all");
    return data;
}

std::vector<ReqData> extract_requests(py::handle reqs) {
    std::vector<py::object> items;
    try {
        items = convert_sequence(reqs);
    } catch (const ConversionError& error) {
        throw py::type_error(std::string("argument 'reqs': ") + error.what());
    }
    std::vector<ReqData> requests;
    requests.reserve(items.size());
    for (const py::object& item : items) requests.push_back(extract_request(item));
    return requests;
}

Result<RunRequest> to_run_request(ReqData data) {
    if (data.sandbox) {
        auto sandbox = parse_sandbox_mode(*data.sandbox);
        if (!sandbox) return std::move(sandbox).error().shown_bare();
        data.request.sandbox = sandbox.value();
    }
    if (data.approval) {
        auto approval = parse_approval_policy(*data.approval);
        if (!approval) return std::move(approval).error().shown_bare();
        data.request.approval = approval.value();
    }
    if (data.invalid_text) return RunError::invalid_request_bare(std::move(*data.invalid_text));
    if (auto refusal = nul_refusal(data.request)) {
        return RunError::invalid_request_bare(std::move(*refusal));
    }
    return std::move(data.request);
}

}  // namespace velquin::python
