#include "domain/toolcall/tool_definition.hpp"

#include "domain/common/system_type.hpp"

#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"
#include "infrastructure/yaml/yaml_reader.hpp"

#include "corvo/base/log.hpp"

#include <charconv>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
using TN = ToolName;

// A plain scalar as JSON: null, booleans and numbers by their YAML spelling, anything else text.
bj::value scalar_value(const std::string& text) {
    if (text == "null" || text == "~") return nullptr;
    if (text == "true") return true;
    if (text == "false") return false;
    std::int64_t i = 0;
    auto [ip, iec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (iec == std::errc{} && ip == text.data() + text.size() && !text.empty()) return i;
    double d = 0;
    auto [dp, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (dec == std::errc{} && dp == text.data() + text.size() && !text.empty()) return d;
    return bj::string(text);
}

std::expected<bj::value, yaml::Error> node_value(const yaml::Node& node) {
    switch (node.kind) {
        case yaml::Node::Kind::empty:
        case yaml::Node::Kind::null: return bj::value(nullptr);
        case yaml::Node::Kind::scalar: return scalar_value(node.text);
        case yaml::Node::Kind::sequence: {
            bj::array a;
            for (const auto& item : node.items) {
                auto v = node_value(*item);
                if (!v) return v;
                a.push_back(std::move(*v));
            }
            return a;
        }
        case yaml::Node::Kind::mapping: {
            bj::object o;
            for (const auto& [k, v] : node.entries) {
                auto key = yaml::read_text(*k);
                if (!key) return std::unexpected(key.error());
                auto value = node_value(*v);
                if (!value) return value;
                o[*key] = std::move(*value);
            }
            return o;
        }
    }
    return bj::value(nullptr);
}

bool is_browser(TN t) { return t >= TN::browser_navigate && t <= TN::browser_wait_for; }

// "GetDiagnostics" -> "get_diagnostics", "LS" -> "ls".
std::string snake_words(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool upper = c >= 'A' && c <= 'Z';
        if (upper && i > 0) {
            char prev = name[i - 1];
            bool prev_lower = prev >= 'a' && prev <= 'z';
            bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
            bool prev_upper = prev >= 'A' && prev <= 'Z';
            if (prev_lower || (prev_upper && next_lower)) out += '_';
        }
        out += upper ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

std::string prompt_key_of(TN t) {
    switch (t) {
        case TN::write_to_product_document: return "toolcall_write_to_document";
        case TN::edit_product_document_update: return "toolcall_edit_document_update";
        case TN::edit_product_document_update_fc: return "toolcall_edit_document_update_fc";
        case TN::edit_product_document_fast_apply: return "toolcall_edit_document_fast_apply";
        case TN::SearchReplace: return "toolcall_edit_file_update_fc";
        case TN::open_preview:
        case TN::OpenPreview: return "toolcall_open_preview_and_wait_for_error";
        case TN::run_mcp: return "toolcall_run_mcp_description";
        case TN::CheckCommandStatus: return "toolcall_check_command_status_v3";
        case TN::Skill:
        case TN::Knowledge: return "toolcall_ls";
        case TN::unknown:
        case TN::no_need_execute:
        case TN::open_project: return "";
        default: break;
    }
    if (is_browser(t)) return "toolcall_browser_use_" + std::string(tool_name_text(t));
    return "toolcall_" + snake_words(tool_name_text(t));
}

std::uint8_t category_of(TN t) {
    switch (t) {
        case TN::view_files: case TN::show_diff: case TN::show_diff_fc: case TN::view_folder:
        case TN::search_by_regex: case TN::file_search: case TN::search_codebase: case TN::todo_write:
        case TN::Glob: case TN::LS: case TN::Grep: case TN::Read: case TN::SearchCodebase: case TN::Knowledge:
            return 0;
        case TN::delete_file: case TN::write_to_file: case TN::edit_file_rename: case TN::edit_file_update:
        case TN::edit_file_update_fc: case TN::edit_file_fast_apply: case TN::apply_patch:
        case TN::write_to_product_document: case TN::edit_product_document_update:
        case TN::edit_product_document_update_fc: case TN::edit_product_document_fast_apply: case TN::Edit:
        case TN::MultiEdit: case TN::Write: case TN::DeleteFile: case TN::SearchReplace:
            return 1;
        case TN::ApplyPatch: return 2;
        case TN::run_command: case TN::check_command_status: case TN::stop_command: case TN::send_to_command:
        case TN::CheckCommandStatus: case TN::RunCommand: case TN::StopCommand:
            return 3;
        case TN::open_preview: case TN::OpenPreview: return 4;
        case TN::manage_core_memory: case TN::write_refactor_output: case TN::ExitPlanMode: case TN::GetDiagnostics:
        case TN::TodoWrite: case TN::Task: case TN::Skill: case TN::AskUserQuestion: case TN::NotifyUser:
            return 5;
        case TN::web_search: case TN::WebFetch: case TN::WebSearch: return 6;
        case TN::CompactFake: return 8;
        default: break;
    }
    if (is_browser(t)) return 7;
    return 9;
}

bool mutating(TN t) {
    switch (t) {
        case TN::view_files: case TN::delete_file: case TN::write_to_file: case TN::edit_file_rename:
        case TN::edit_file_update: case TN::edit_file_update_fc: case TN::edit_file_fast_apply: case TN::apply_patch:
        case TN::run_command: case TN::stop_command: case TN::init_env: case TN::run_mcp:
        case TN::write_refactor_output: case TN::unknown: case TN::write_to_product_document:
        case TN::edit_product_document_update: case TN::edit_product_document_update_fc:
        case TN::edit_product_document_fast_apply: case TN::Edit: case TN::MultiEdit: case TN::Write:
        case TN::RunCommand: case TN::StopCommand: case TN::DeleteFile: case TN::Task: case TN::ApplyPatch:
        case TN::SearchReplace:
            return true;
        default: return false;
    }
}

std::optional<std::string> replaced_name(TN t) {
    switch (t) {
        case TN::view_folder: return "list_dir";
        case TN::edit_file_rename: return "rename_file";
        case TN::edit_file_update:
        case TN::edit_file_update_fc: return "update_file";
        case TN::show_diff_fc: return "show_diff";
        case TN::Task: return "task";
        case TN::web_search:
        case TN::WebSearch: return "web_search";
        default: return std::nullopt;
    }
}

std::string template_of(TN t) {
    switch (t) {
        case TN::edit_file_fast_apply:
        case TN::edit_product_document_fast_apply: return "Edited file: {{- file_path -}}";
        case TN::edit_file_update:
        case TN::edit_file_update_fc:
        case TN::edit_product_document_update:
        case TN::edit_product_document_update_fc:
        case TN::SearchReplace: return "Updated file: {{- file_path -}}";
        case TN::apply_patch:
        case TN::ApplyPatch: return "Applied patch";
        case TN::edit_file_rename: return "Renamed file: {{- file_path -}} -> {{- rename_file_path -}}";
        case TN::show_diff:
        case TN::show_diff_fc: return "Show diff for file: {{- file_path -}}";
        case TN::condense_shallow_memento: return "Shallow memento condensed";
        case TN::delete_file:
        case TN::DeleteFile: return "Deleted files: {{- file_paths -}}";
        case TN::write_to_file:
        case TN::write_to_product_document: return "Wrote to file: {{- file_path -}}, rewrite: {{- rewrite -}}";
        default: return {};
    }
}

// A prompt the store lacks or that does not read is a defect of the built-in data: logged, and
// the caller's collect fails with it.
std::expected<ToolPrompt, ToolcallError> read_builtin(std::string_view key) {
    auto stored = util::find_builtin_string(key);
    if (!stored) {
        CORVO_LOG_ERROR("[Tool] built-in tool prompt {} is missing", key);
        return std::unexpected(ToolcallError::system("built-in tool prompt " + std::string(key) + " is missing"));
    }
    std::string text(*stored);
    auto rendered = util::render_prompt_template(text, bj::value(bj::object{{"system_type", common::system_type}}));
    if (rendered) text = std::move(*rendered);
    auto prompt = parse_tool_prompt(text);
    if (!prompt) {
        CORVO_LOG_ERROR("[Tool] built-in tool prompt {} cannot be read: {}", key, prompt.error());
        return std::unexpected(
            ToolcallError::system("built-in tool prompt " + std::string(key) + " cannot be read: " + prompt.error()));
    }
    return std::move(*prompt);
}

class EmptyView final : public ModelConfigView {
public:
    std::optional<ToolPrompt> tool_prompt(const model::CustomModel&, const ToolPromptSelection&, ToolName) const override {
        return std::nullopt;
    }
    std::optional<bool> model_flag(const chat::AgentContext&, std::string_view, bool) const override {
        return std::nullopt;
    }
};

class EmptyReader final : public ModelConfigReader {
public:
    boost::asio::awaitable<std::shared_ptr<const ModelConfigView>> read() override {
        co_return std::make_shared<EmptyView>();
    }
};

}  // namespace

std::expected<ToolPrompt, std::string> parse_tool_prompt(std::string_view text) {
    auto doc = yaml::parse_document(text);
    if (!doc) return std::unexpected(doc.error().text());
    ToolPrompt prompt;
    static constexpr yaml::Field fields[] = {
        {"description", true}, {"params", false}, {"defer_loading_group_name", false}};
    std::optional<bj::value> params;
    auto read = yaml::read_record(**doc, "struct ToolPrompt", fields,
                                  [&](std::size_t i, const yaml::Node& value) -> std::expected<void, yaml::Error> {
                                      if (i == 0) {
                                          auto t = yaml::read_text(value);
                                          if (!t) return std::unexpected(t.error());
                                          prompt.description = std::move(*t);
                                      } else if (i == 1) {
                                          auto v = node_value(value);
                                          if (!v) return std::unexpected(v.error());
                                          params = std::move(*v);
                                      } else {
                                          auto t = yaml::read_optional_text(value);
                                          if (!t) return std::unexpected(t.error());
                                          prompt.defer_loading_group_name = std::move(*t);
                                      }
                                      return {};
                                  });
    if (!read) return std::unexpected(read.error().text());
    prompt.params = params ? std::move(*params) : bj::value(nullptr);
    return prompt;
}

std::expected<ToolPrompt, ToolcallError> builtin_tool_prompt(std::string_view key) { return read_builtin(key); }

std::expected<ToolDefinition, ToolcallError> new_tool_definition(ToolName tool, std::string_view prompt_key,
                                                                 bool non_mutating, std::uint8_t category) {
    ToolDefinition d;
    d.parameters = bj::object{};
    if (!prompt_key.empty()) {
        auto prompt = read_builtin(prompt_key);
        if (!prompt) return std::unexpected(std::move(prompt.error()));
        d.description = std::move(prompt->description);
        d.defer_loading_group_name = std::move(prompt->defer_loading_group_name);
        if (!prompt->params.is_null()) d.parameters = std::move(prompt->params);
    }
    d.name = tool_name_as_str(tool);
    d.non_mutating = non_mutating;
    d.category = category == 9 ? 8 : category;
    d.tool = tool;
    return d;
}

std::optional<ToolDefinitionSpec> tool_definition_spec(ToolName tool) {
    switch (tool) {
        case TN::view_file:
        case TN::edit_file_search_replace:
        case TN::search_by_keyword:
        case TN::browser_lock:
        case TN::browser_unlock: return std::nullopt;
        default: break;
    }
    ToolDefinitionSpec s;
    s.prompt_key = prompt_key_of(tool);
    s.non_mutating = !mutating(tool);
    s.category = category_of(tool);
    s.name = replaced_name(tool);
    s.result_template = template_of(tool);
    s.extra_flag = tool == TN::open_project;
    return s;
}

std::optional<std::pair<std::string, std::string>> alternate_definition_name(ToolName tool) {
    switch (tool) {
        case TN::edit_product_document_update:
        case TN::edit_product_document_update_fc: return std::pair{std::string("edit_document_update"), template_of(tool)};
        case TN::edit_product_document_fast_apply:
            return std::pair{std::string("edit_document_fast_apply"), template_of(tool)};
        case TN::write_to_product_document: return std::pair{std::string("write_to_document"), template_of(tool)};
        case TN::Edit: return std::pair{std::string("edit"), std::string()};
        case TN::ExitPlanMode:
            return std::pair{std::string("exit_plan_mode"), std::string("Plan saved to file: {{- file_path -}}")};
        default: return std::nullopt;
    }
}

std::expected<ToolDefinition, ToolcallError> build_tool_definition(ToolName tool, bool alternate) {
    auto spec = tool_definition_spec(tool);
    if (!spec) return std::unexpected(ToolcallError::system(tool_name_as_str(tool) + " has no tool definition"));
    auto d = new_tool_definition(tool, spec->prompt_key, spec->non_mutating, spec->category);
    if (!d) return d;
    if (spec->name) d->name = *spec->name;
    d->result_template = spec->result_template;
    d->extra_flag = spec->extra_flag;
    if (alternate) {
        if (auto alt = alternate_definition_name(tool)) {
            d->name = alt->first;
            d->result_template = alt->second;
        }
    }
    return d;
}

std::shared_ptr<ModelConfigReader> default_model_config_reader() {
    static const auto reader = std::make_shared<EmptyReader>();
    return reader;
}

ToolPrompt get_tool_prompt(const ToolDefinition& definition, const model::CustomModel& model,
                           const ToolPromptSelection& selection, const ModelConfigView* view) {
    if (view)
        if (auto found = view->tool_prompt(model, selection, definition.tool)) return std::move(*found);
    CORVO_LOG_WARN("[Tool] tool prompt fallback to local: {}", tool_name_text(definition.tool));
    return ToolPrompt{definition.description, definition.parameters, definition.defer_loading_group_name};
}

}  // namespace corvo::toolcall
