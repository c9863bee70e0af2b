#include "python/src/request_extraction.h"

#include "python/src/extraction.h"

namespace py = pybind11;

namespace velquin::python {

namespace {

constexpr const char* kRecord = "ReqData";
constexpr const char* kConfigRecord = "ConfigData";

// One configuration override: any object with `key` and `value`, both str.
ConfigOverride convert_config_entry(py::handle entry) {
    ConfigOverride override_entry;
    override_entry.key = read_field(entry, kConfigRecord, "key", convert_str);
    override_entry.value = read_field(entry, kConfigRecord, "value", convert_str);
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

// Shorthands that keep the attribute list below readable, one line per attribute.
std::string text(py::handle req, const char* field) {
    return read_field(req, kRecord, field, convert_optional_str).value_or(std::string());
}
std::optional<std::string> optional_text(py::handle req, const char* field) {
    return read_field(req, kRecord, field, convert_optional_str);
}
std::vector<std::string> text_list(py::handle req, const char* field) {
    return read_field(req, kRecord, field, convert_str_list);
}
std::optional<std::string> optional_path(py::handle req, const char* field) {
    return read_field(req, kRecord, field, convert_optional_path);
}
std::vector<std::string> path_list(py::handle req, const char* field) {
    return read_field(req, kRecord, field, convert_path_list);
}
bool flag(py::handle req, const char* field) {
    return read_field(req, kRecord, field, convert_flag);
}

}  // namespace

ReqData extract_request(py::handle req) {
    // The order of these reads is part of the interface: it decides which of several
    // faults is reported, so keep it exactly as the attributes are listed.
    ReqData data;
    RunRequest& r = data.request;
    r.prompt = text(req, "prompt");
    r.stdin_text = optional_text(req, "stdin");
    r.dir = optional_path(req, "dir");
    r.add_dirs = path_list(req, "add_dirs");
    r.images = path_list(req, "images");
    r.model = optional_text(req, "model");
    r.profile = optional_text(req, "profile");
    data.sandbox = optional_text(req, "sandbox");
    data.approval = optional_text(req, "approval");
    r.permission_mode = optional_text(req, "permission_mode");
    r.allowed_tools = text_list(req, "allowed_tools");
    r.disallowed_tools = text_list(req, "disallowed_tools");
    r.config = read_field(req, kRecord, "config", convert_config);
    r.enable = text_list(req, "enable");
    r.disable = text_list(req, "disable");
    r.strict_config = flag(req, "strict_config");
    r.persistent = flag(req, "persistent");
    r.ignore_user_config = flag(req, "ignore_user_config");
    r.ignore_rules = flag(req, "ignore_rules");
    r.require_git_repo = flag(req, "require_git_repo");
    r.output_schema_path = optional_path(req, "output_schema_path");
    r.output_schema = optional_text(req, "output_schema");
    r.output_last_message_path = optional_path(req, "output_last_message_path");
    r.dangerously_bypass_sandbox = flag(req, "dangerously_bypass_sandbox");
    r.dangerously_bypass_hooks = flag(req, "dangerously_bypass_hooks");
    r.env = read_field(req, kRecord, "env", convert_str_dict);
    r.resume_id = optional_text(req, "resume_id");
    r.resume_last = flag(req, "resume_last");
    r.resume_all = flag(req, "resume_all");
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
    return std::move(data.request);
}

}  // namespace velquin::python
