// One-line summaries of finished tool calls, built from the turn's tool-call map only.
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

// Parameters that do not deserialize become a default-constructed T, so the caller still builds
// its line, with empty fields.
template <class T>
T params_or_default(const bj::value& params) {
    auto r = deserialize_tool_params<T>(params);
    return r ? std::move(*r) : T{};
}

// The separator depends on the text so far, not on the position: with ",", {"a", "", "b"} gives
// "a,,b", but {"", "a"} gives "a".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

// Chooses by parsed tool name where the line's details come from: the parameters, the stored
// result or just the status. The name shown is the entity's own text, not the parsed value.
std::string tool_line(const ToolcallEntity& e, const bj::value& params) {
    const std::string status(toolcall_status_text(e.status));
    switch (parse_tool_name(e.name)) {
        case ToolName::delete_file:
        case ToolName::edit_file_rename:
        case ToolName::edit_file_update:
        case ToolName::edit_file_fast_apply:
        case ToolName::edit_file_search_replace:
        case ToolName::apply_patch: {
            // The paths come from the changes recorded in the result, not from the parameters. If
            // the data does not convert, the list is empty and the line reads "<name> on , result:
            // <status>".
            auto result = format_toolcall_result(e.result);
            auto data = json::from_value<framework::tool::FileToolcallData>(result.data);
            std::vector<std::string> paths;
            if (data)
                for (const auto& c : data->changes) paths.push_back(c.file_path);
            return e.name + " on " + joined(paths, ",") + ", result: " + status + "\n";
        }
        case ToolName::view_file:
            return e.name + " on " + params_or_default<ViewFileParams>(params).file_path + ", result: " + status + "\n";
        case ToolName::view_files: {
            std::vector<std::string> paths;
            for (const auto& f : params_or_default<ViewFilesParams>(params).files) paths.push_back(f.file_path);
            return e.name + " on " + joined(paths, ",") + ", result: " + status + "\n";
        }
        case ToolName::view_folder:
            return e.name + " on " + params_or_default<ViewFolderParams>(params).dir_path + ", result: " + status +
                   "\n";
        case ToolName::run_command: {
            auto p = params_or_default<RunCommandParams>(params);
            // The command text carries its own newline, so the result part starts on the next
            // line: "ls" with "-l" gives "cmd: ls -l", then ", result: ...".
            std::string line = p.command + " " + (p.args ? joined(*p.args, " ") : std::string()) + "\n";
            return e.name + ", cwd " + p.cwd.value_or("") + ", cmd: " + line + ", result: " + status + "\n";
        }
        case ToolName::check_command_status: {
            auto result = format_toolcall_result(e.result);
            // This tool reports the status found in its result data instead of the entity's.
            // "Init" stays when the data is neither object nor array, does not convert, or has no
            // status.
            std::string terminal = "Init";
            if (result.data.is_object() || result.data.is_array()) {
                auto view = json::from_value<TerminalRunResultView>(result.data);
                if (view && view->status) terminal = *view->status;
            }
            return e.name + ", result: " + terminal + "\n";
        }
        case ToolName::run_agent: {
            auto p = params_or_default<RunAgentParams>(params);
            // The instruction takes the place of the status, and stays empty unless the arguments
            // are an object with a string under that key.
            std::string instruction;
            if (p.args)
                if (const auto* o = p.args->if_object())
                    if (const auto* i = o->if_contains("instruction"); i && i->is_string())
                        instruction = std::string(i->get_string());
            return e.name + ", result: " + instruction + "\n";
        }
        case ToolName::open_preview:
        case ToolName::run_mcp: return e.name + ", result: " + status + "\n";
        case ToolName::agent_finish: return "Agent has successfully completed the task";
        // Other tools add no line, so their summary is the thought alone or an empty string.
        default: return {};
    }
}

}  // namespace

// Builds each summary from the optional thought, on its own line, followed by the tool's line. Ids
// the repository does not find get no key in the result, and a repeated id ends as one key.
std::unordered_map<std::string, std::string> ToolcallServiceImpl::convert_toolcall_result(std::vector<std::string> ids,
                                                                                         const ToolcallMap& map) {
    std::unordered_map<std::string, std::string> out;
    if (ids.empty()) return out;
    for (const auto& e : repository_->get_toolcalls(std::move(ids), map)) {
        std::string summary;
        // Formatted once, since both the thought lookup and tool_line read it.
        auto params = format_toolcall_params(e.params);
        if (const auto* o = params.if_object())
            if (const auto* t = o->if_contains("thought"); t && t->is_string())
                summary = std::string(t->get_string()) + "\n";
        summary += tool_line(e, params);
        out.insert_or_assign(e.id, std::move(summary));
    }
    return out;
}

}  // namespace corvo::toolcall
