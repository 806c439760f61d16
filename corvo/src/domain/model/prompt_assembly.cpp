#include "domain/model/prompt_assembly.hpp"

#include "domain/agent_v3/types/agent_type.hpp"
#include "infrastructure/util/template_engine.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <map>
#include <set>

namespace corvo::model {

namespace bj = boost::json;

namespace {

// ---- YAML ----

std::string position_of(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return "";
    return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// Exactly one document; an empty text is an empty (null) document.
std::expected<YAML::Node, std::string> load_one_document(std::string_view text) {
    try {
        std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
        if (docs.empty()) return YAML::Node(YAML::NodeType::Null);
        if (docs.size() > 1) return std::unexpected("deserializing from YAML containing more than one document is not supported");
        return docs.front();
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

bool is_plain(const YAML::Node& node) { return node.Tag() != "!"; }

bool is_empty_value(const YAML::Node& node) {
    return node.IsNull() || (node.IsScalar() && is_plain(node) && node.Scalar().empty());
}

bool is_null_scalar(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_scalar(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

bool looks_numeric(std::string_view s) {
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    bool digits = false;
    bool dot = false;
    bool exp = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !dot && !exp) {
            dot = true;
        } else if ((c == 'e' || c == 'E') && digits && !exp) {
            exp = true;
            if (i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '+')) ++i;
            if (i + 1 >= s.size()) return false;
        } else {
            return false;
        }
    }
    return digits;
}

bj::value scalar_to_json(const YAML::Node& node) {
    const std::string& s = node.Scalar();
    if (!is_plain(node)) return bj::value(s);
    if (is_null_scalar(s)) return nullptr;
    if (auto b = bool_scalar(s)) return *b;
    if (looks_numeric(s)) {
        std::string_view digits = s;
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        if (digits.find_first_of(".eE") == std::string_view::npos) {
            std::int64_t i = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
            if (ec == std::errc() && p == digits.data() + digits.size()) return i;
            std::uint64_t u = 0;
            auto [q, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
            if (ec2 == std::errc() && q == digits.data() + digits.size()) return u;
        }
        try {
            return std::stod(std::string(digits));
        } catch (const std::exception&) {
            return bj::value(s);
        }
    }
    if (s == ".inf" || s == ".Inf" || s == "+.inf") return std::numeric_limits<double>::infinity();
    if (s == "-.inf" || s == "-.Inf") return -std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN") return std::numeric_limits<double>::quiet_NaN();
    return bj::value(s);
}

// With `texts`, every scalar is its text (for records whose values are all texts).
bj::value to_json(const YAML::Node& node, bool texts = false) {
    switch (node.Type()) {
        case YAML::NodeType::Scalar: return texts ? bj::value(node.Scalar()) : scalar_to_json(node);
        case YAML::NodeType::Sequence: {
            bj::array a;
            for (const auto& e : node) a.push_back(to_json(e, texts));
            return a;
        }
        case YAML::NodeType::Map: {
            bj::object o;
            for (const auto& kv : node) {
                std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
                o[key] = to_json(kv.second, texts);
            }
            return o;
        }
        default: return nullptr;
    }
}

std::expected<std::string, std::string> text_of(const YAML::Node& value, std::string_view field) {
    if (!value.IsScalar() || (is_plain(value) && is_null_scalar(value.Scalar()) && value.Scalar() != ""))
        return std::unexpected("invalid type for `" + std::string(field) + "`, expected a string" + position_of(value));
    return value.Scalar();
}

// The fields of one mapping by exact name; unknown keys are skipped, a repeated field fails.
using FieldValues = std::map<std::string_view, YAML::Node>;
std::expected<FieldValues, std::string> mapping_fields(const YAML::Node& node, std::span<const std::string_view> names,
                                                       std::string_view record) {
    FieldValues found;
    if (is_empty_value(node)) return found;
    if (!node.IsMap())
        return std::unexpected("invalid type, expected struct " + std::string(record) + position_of(node));
    for (const auto& kv : node) {
        if (!kv.first.IsScalar()) continue;
        const std::string& key = kv.first.Scalar();
        for (auto name : names) {
            if (name != key) continue;
            if (found.contains(name))
                return std::unexpected("duplicate field `" + std::string(name) + "`" + position_of(kv.first));
            found.emplace(name, kv.second);
        }
    }
    return found;
}

constexpr std::array<std::string_view, 27> renderer_fields = {
    "history_user_input", "history", "relevant_contexts_current_file", "relevant_contexts_workspace",
    "relevant_contexts", "side_chat_rules", "snippet", "user_input", "user_input_str", "assistant_response",
    "assistant_response_extra_code_change", "web_reference", "relevant_web_search_contents", "custom_agent_prompt",
    "available_instructions", "response", "relevant_context_documents", "document_snippet", "toolcall_result",
    "final_input", "user_files_changes", "modified_file_changes", "browser_selection_snippet",
    "log_message_snippet", "environment_contexts", "custom_user_rules", "lint_error_mention_snippet",
};
constexpr std::size_t renderer_required = 20;

// ---- tool names ----

constexpr std::array<std::string_view, 92> tool_names = {
    "view_file", "view_files", "delete_file", "write_to_file", "edit_file_rename", "edit_file_update",
    "edit_file_update_fc", "edit_file_fast_apply", "edit_file_search_replace", "apply_patch", "show_diff",
    "show_diff_fc", "view_folder", "search_by_keyword", "search_by_regex", "file_search", "search_codebase",
    "todo_write", "open_preview", "run_command", "check_command_status", "stop_command", "init_env",
    "send_to_command", "finish", "agent_finish", "special_get_diagnostics_after_finish", "web_search",
    "response_to_user", "no_need_execute", "run_mcp", "run_agent", "condense_shallow_memento", "manage_core_memory",
    "write_refactor_output", "open_project", "unknown", "write_to_product_document", "edit_product_document_update",
    "edit_product_document_update_fc", "edit_product_document_fast_apply", "deploy_to_remote",
    "supabase_get_project", "supabase_apply_migration", "supabase_get_tables", "get_llm_config",
    "get_preview_console_logs", "stripe_get_config", "ExitPlanMode", "WebFetch", "Glob", "LS", "Grep", "Read", "Edit",
    "MultiEdit", "GetDiagnostics", "Write", "CompactFake", "CheckCommandStatus", "WebSearch", "RunCommand",
    "OpenPreview", "SearchCodebase", "StopCommand", "TodoWrite", "DeleteFile", "Task", "ApplyPatch", "SearchReplace",
    "Complete", "Skill", "Knowledge", "AskUserQuestion", "browser_navigate", "browser_navigate_back", "browser_tabs",
    "browser_snapshot", "browser_take_screenshot", "browser_click", "browser_hover", "browser_type",
    "browser_select_option", "browser_press_key", "browser_get_attribute", "browser_scroll",
    "browser_console_messages", "browser_network_requests", "browser_lock", "browser_unlock", "browser_wait_for",
    "NotifyUser",
};

// ---- the working set of one model ----

struct WorkingSet {
    PromptTemplateSets sets;
    ToolDescriptions tools;
    VondCoderPrompts coder;
    VondBuilderPrompts builder;
    CustomAgentGenerationPrompt custom_agent;
    FastApplyPrompt fast_apply;
    std::vector<ModelPromptConfig> applied;

    WorkingSet() {
        for (auto scene : initial_prompt_scenes) sets.emplace(scene, PromptTemplateMap{});
    }
};

const std::string* meta_of(const PromptTemplateItem& item, std::string_view key) {
    auto it = item.metadata.find(std::string(key));
    return it == item.metadata.end() ? nullptr : &it->second;
}

const PromptTemplateItem* piece_named(const PromptTemplateInfo& info, std::string_view name) {
    for (const auto& item : info.prompt_list) {
        const auto* n = meta_of(item, "name");
        if (n && *n == name) return &item;
    }
    return nullptr;
}

std::string render_or(std::string_view content, const bj::object& vars, bool keep_raw_on_error) {
    auto tmpl = util::Template::compile(content);
    if (tmpl) {
        auto rendered = tmpl->render(vars);
        if (rendered) return std::move(*rendered);
    }
    return keep_raw_on_error ? std::string(content) : std::string();
}

template <class Map, class Read>
const typename Map::mapped_type& remembered(Map& map, const void* item, Read read) {
    auto it = map.find(item);
    if (it == map.end()) it = map.emplace(item, read()).first;
    return it->second;
}

const std::optional<ToolPromptEntry>& tool_entry(PromptAssemblyCache& cache, const PromptTemplateItem& item,
                                                 bool keep_raw_on_error) {
    return remembered(cache.tools[keep_raw_on_error ? 1 : 0], &item, [&]() -> std::optional<ToolPromptEntry> {
        const bj::object vars{{"system_type", "macos"}};
        auto entry = read_tool_prompt_entry(render_or(item.content, vars, keep_raw_on_error));
        if (!entry) return std::nullopt;
        return std::move(*entry);
    });
}

// The piece's YAML document as JSON; with `render`, rendered with no variables first.
const std::expected<bj::value, std::string>& yaml_document(PromptAssemblyCache& cache, const PromptTemplateItem& item,
                                                           bool render) {
    return remembered(cache.documents[render ? 1 : 0], &item, [&] {
        return read_yaml_as_json(render ? render_or(item.content, bj::object{}, false) : item.content);
    });
}

void store_tools(WorkingSet& ws, PromptAssemblyCache& cache, const PromptTemplateInfo& info, bool keep_raw_on_error) {
    for (const auto& item : info.prompt_list) {
        const auto* tool = meta_of(item, "toolname");
        if (!tool) continue;
        const auto& entry = tool_entry(cache, item, keep_raw_on_error);
        if (entry) ws.tools.insert_or_assign(tool_name_code(*tool), *entry);
    }
}

// The kind a classic-path key names after its first dotted segment.
std::optional<PromptTemplateKind> kind_by_key(std::string_view key) {
    auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view rest = key.substr(dot + 1);
    static constexpr std::pair<std::string_view, PromptTemplateKind> by_key[] = {
        {"prompt_config.prompt_renderer", PromptTemplateKind::prompt_renderer},
        {"prompt_config.plan_v2", PromptTemplateKind::plan_v2},
        {"prompt_config.tools", PromptTemplateKind::tools},
        {"prompt_config.summary", PromptTemplateKind::summary},
        {"prompt_config.query_rewrite", PromptTemplateKind::query_rewrite},
        {"prompt_config.plan", PromptTemplateKind::plan},
        {"prompt_config.proposal", PromptTemplateKind::proposal},
        {"prompt_config.proposal_intent", PromptTemplateKind::proposal_intent},
        {"prompt_config.agents", PromptTemplateKind::agents},
    };
    for (const auto& [text, kind] : by_key)
        if (text == rest) return kind;
    return std::nullopt;
}

std::vector<std::uint8_t> target_scenes(PromptTemplateKind kind) {
    switch (kind) {
        case PromptTemplateKind::plan_v2: return {1, 8, 9, 12, 11, 10};
        case PromptTemplateKind::summary: return {6};
        case PromptTemplateKind::query_rewrite: return {14};
        case PromptTemplateKind::plan: return {0};
        case PromptTemplateKind::proposal: return {3};
        case PromptTemplateKind::proposal_intent: return {2};
        default: return {};
    }
}

bool is_agent_scene(std::uint8_t scene) { return scene >= 8 && scene <= 12; }

// Returns whether the template counts as applied.
bool apply_classic(WorkingSet& ws, PromptAssemblyCache& cache, ModelMaps& maps, const ModelPromptConfigKey& key,
                   const PromptTemplateInfo& info, const ModelPromptConfig& reference) {
    const auto own_kind = info.kind();
    if (own_kind == PromptTemplateKind::fast_apply) {
        const auto* system = piece_named(info, "system");
        const auto* user = piece_named(info, "user");
        if (system && user) ws.fast_apply = FastApplyPrompt{system->content, user->content};
    }
    PromptTemplateKind kind = kind_by_key(info.prompt_key).value_or(own_kind.value_or(PromptTemplateKind::other));
    if (static_cast<std::uint8_t>(kind) >= 9) {
        CORVO_LOG_WARN("unexpected prompt key type: {}, {}", info.prompt_key, info.prompt_label);
        return true;
    }
    switch (kind) {
        case PromptTemplateKind::prompt_renderer: {
            for (const auto& item : info.prompt_list) {
                const auto* name = meta_of(item, "name");
                if (!name || *name != "prompt_renderer") continue;
                const auto& pieces =
                    remembered(cache.renderers, &item, [&] { return read_prompt_renderer(item.content); });
                if (!pieces) {
                    CORVO_LOG_ERROR("build prompt template failed, prompt config: {}, err: {}", json::debug_form(reference),
                                    pieces.error());
                    return false;
                }
                for (std::uint8_t scene : {3, 0, 1, 2, 14, 8, 9, 12, 11, 10}) {
                    auto it = ws.sets.find(scene);
                    if (it != ws.sets.end()) store_renderer_pieces(it->second, *pieces);
                }
            }
            return true;
        }
        case PromptTemplateKind::tools: store_tools(ws, cache, info, false); return true;
        case PromptTemplateKind::agents: {
            for (const auto& item : info.prompt_list) {
                const auto* agent = meta_of(item, "agent_type");
                if (!agent) continue;
                auto type = agent_v3::agent_type_from_str(*agent);
                auto code = static_cast<std::uint8_t>(type.value_or(agent_v3::AgentType::builder));
                const auto* prompt_type = meta_of(item, "prompt_type");
                if (!prompt_type) continue;
                if (*prompt_type == "response_schema") {
                    const auto& schema = yaml_document(cache, item, true);
                    if (schema) maps.scene_entries[key].insert_or_assign(code, *schema);
                } else if (*prompt_type == "system") {
                    if (code >= 5 && code <= 9) ws.sets[static_cast<std::uint8_t>(code + 3)][prompt_part::system] = item.content;
                } else if (*prompt_type == "user_input") {
                    if (code == 5) ws.sets[8][prompt_part::user_input] = item.content;
                }
            }
            return true;
        }
        default: break;
    }
    for (std::uint8_t scene : target_scenes(kind)) {
        auto it = ws.sets.find(scene);
        if (it == ws.sets.end()) continue;
        auto& map = it->second;
        for (const auto& item : info.prompt_list) {
            const auto* name = meta_of(item, "name");
            if (!name) continue;
            if (*name == "system") {
                if (!is_agent_scene(scene)) map[prompt_part::system] = item.content;
            } else if (*name == "system_ext") {
                map[prompt_part::system_ext] = item.content;
            } else if (*name == "custom_agent_system") {
                map[prompt_part::custom_agent_system] = item.content;
            } else if (*name == "custom_agent_system_ext") {
                map[prompt_part::custom_agent_system_ext] = item.content;
            } else if (*name == "user_input") {
                if (scene != 8) map[prompt_part::user_input] = item.content;
            } else if (*name == "rules") {
                map[prompt_part::rules] = item.content;
            } else if (*name == "response_yaml") {
                const auto& schema = yaml_document(cache, item, false);
                if (!schema) {
                    CORVO_LOG_ERROR("parse response_yaml failed: {}", schema.error());
                    continue;
                }
                map[prompt_part::response_yaml] = json::to_text(*schema);
            }
        }
    }
    return true;
}

std::expected<void, std::string> add_misc(PromptAssemblyCache& cache, std::map<std::string, std::string>& table,
                                          const PromptTemplateInfo& info, std::string_view missing) {
    const auto* misc = piece_named(info, "misc");
    if (!misc) return std::unexpected(std::string(missing));
    const auto& pairs = remembered(cache.misc, misc, [&] { return read_misc_prompts(misc->content); });
    if (!pairs) return std::unexpected(pairs.error());
    for (const auto& [name, text] : *pairs) table.insert_or_assign(name, text);
    return {};
}

std::expected<void, std::string> apply_coder(WorkingSet& ws, PromptAssemblyCache& cache, const PromptTemplateInfo& info,
                                             PromptTemplateKind kind) {
    switch (kind) {
        case PromptTemplateKind::master_agent:
        case PromptTemplateKind::search_agent:
        case PromptTemplateKind::compact_prompt:
        case PromptTemplateKind::custom_sub_agent: {
            const auto* system = piece_named(info, "system");
            if (!system) return std::unexpected("missing system for max");
            const auto* user = piece_named(info, "user");
            if (!user) return std::unexpected("missing user for max");
            VondCoderAgentPrompt prompt{system->content, split_user_templates(user->content), std::nullopt, std::nullopt};
            if (const auto* info_piece = piece_named(info, "sub_agent_tool_prompt_info")) {
                const auto& read = yaml_document(cache, *info_piece, false);
                if (read) prompt.sub_agent_tool_prompt_info = *read;
            }
            if (const auto* result = piece_named(info, "sub_agent_result")) prompt.sub_agent_result = result->content;
            auto type = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) - 10);
            ws.coder.agents.insert_or_assign(type, std::move(prompt));
            return {};
        }
        case PromptTemplateKind::tools: store_tools(ws, cache, info, true); return {};
        case PromptTemplateKind::misc: return add_misc(cache, ws.coder.templates, info, "missing misc for max");
        default: return std::unexpected("invalid name");
    }
}

std::expected<void, std::string> apply_builder(WorkingSet& ws, PromptAssemblyCache& cache,
                                               const PromptTemplateInfo& info, PromptTemplateKind kind) {
    std::optional<std::uint8_t> type;
    switch (kind) {
        case PromptTemplateKind::master_agent: type = 0; break;
        case PromptTemplateKind::search_agent: type = 1; break;
        case PromptTemplateKind::document_agent: type = 2; break;
        case PromptTemplateKind::project_preparation_agent: type = 3; break;
        case PromptTemplateKind::web_development_agent: type = 4; break;
        case PromptTemplateKind::compact_prompt: type = 5; break;
        case PromptTemplateKind::tools: store_tools(ws, cache, info, true); return {};
        case PromptTemplateKind::misc:
            return add_misc(cache, ws.builder.templates, info, "missing misc for vond builder");
        default: return std::unexpected("invalid name");
    }
    const auto* system = piece_named(info, "system");
    if (!system) return std::unexpected("missing system for vond builder");
    const auto* user = piece_named(info, "user");
    if (!user) return std::unexpected("missing user for vond builder");
    ws.builder.agents.insert_or_assign(*type, make_vond_builder_agent_prompt(system->content, user->content));
    return {};
}

std::expected<void, std::string> apply_custom_agent(WorkingSet& ws, const PromptTemplateInfo& info,
                                                    PromptTemplateKind kind) {
    if (kind != PromptTemplateKind::custom_agent_generation) return std::unexpected("invalid name");
    const auto* system = piece_named(info, "system");
    if (!system) return std::unexpected("missing system for vond builder");
    const auto* user = piece_named(info, "user");
    if (!user) return std::unexpected("missing user for vond builder");
    ws.custom_agent = CustomAgentGenerationPrompt{system->content, split_user_templates(user->content)};
    return {};
}

// Returns whether the template counts as applied.
bool apply_agent_template(WorkingSet& ws, PromptAssemblyCache& cache, RawChatFunction function,
                          const PromptTemplateInfo& info, const ModelPromptConfig& reference) {
    std::expected<void, std::string> done;
    auto kind = info.kind();
    if (!kind) {
        done = std::unexpected("missing type");
    } else if (function == RawChatFunction::vond_builder) {
        done = apply_builder(ws, cache, info, *kind);
    } else if (function == RawChatFunction::custom_agent_generation) {
        done = apply_custom_agent(ws, info, *kind);
    } else {
        done = apply_coder(ws, cache, info, *kind);
    }
    if (done) return true;
    if (function == RawChatFunction::vond_builder)
        CORVO_LOG_ERROR("build vond builder prompt failed, prompt config: {}, err: {}", json::debug_form(reference),
                        done.error());
    else if (function == RawChatFunction::custom_agent_generation)
        CORVO_LOG_ERROR("build custom agent generation prompt failed, err: {}", done.error());
    else
        CORVO_LOG_ERROR("build vond coder prompt failed, prompt config: {}, err: {}", json::debug_form(reference),
                        done.error());
    return false;
}

bool takes_agent_templates(RawChatFunction function) {
    auto code = static_cast<std::uint8_t>(function);
    return code >= 6 && code <= 10;
}

}  // namespace

std::uint8_t tool_name_code(std::string_view name) {
    for (std::size_t i = 0; i < tool_names.size(); ++i)
        if (tool_names[i] == name) return static_cast<std::uint8_t>(i);
    return 36;
}

std::expected<PromptRendererPieces, std::string> read_prompt_renderer(std::string_view text) {
    auto doc = load_one_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto fields = mapping_fields(*doc, renderer_fields, "PromptRenderer");
    if (!fields) return std::unexpected(std::move(fields.error()));
    PromptRendererPieces pieces;
    for (std::size_t i = 0; i < renderer_fields.size(); ++i) {
        auto name = renderer_fields[i];
        auto it = fields->find(name);
        if (i < renderer_required) {
            if (it == fields->end()) return std::unexpected("missing field `" + std::string(name) + "`");
            auto value = text_of(it->second, name);
            if (!value) return std::unexpected(std::move(value.error()));
            pieces.texts.emplace_back(std::string(name), std::move(*value));
        } else {
            std::optional<std::string> value;
            if (it != fields->end() && !is_empty_value(it->second)) {
                auto read = text_of(it->second, name);
                if (!read) return std::unexpected(std::move(read.error()));
                value = std::move(*read);
            }
            pieces.optional_texts.emplace_back(std::string(name), std::move(value));
        }
    }
    return pieces;
}

std::expected<ToolPromptEntry, std::string> read_tool_prompt_entry(std::string_view text) {
    auto doc = load_one_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    static constexpr std::string_view names[] = {"description", "params", "defer_loading_group_name"};
    auto fields = mapping_fields(*doc, names, "ToolPrompt");
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto description = fields->find("description");
    if (description == fields->end()) return std::unexpected("missing field `description`");
    auto text_value = text_of(description->second, "description");
    if (!text_value) return std::unexpected(std::move(text_value.error()));
    ToolPromptEntry entry;
    entry.description = std::move(*text_value);
    if (auto params = fields->find("params"); params != fields->end() && !params->second.IsNull())
        entry.params = to_json(params->second);
    if (auto group = fields->find("defer_loading_group_name"); group != fields->end() && !is_empty_value(group->second)) {
        auto read = text_of(group->second, "defer_loading_group_name");
        if (!read) return std::unexpected(std::move(read.error()));
        entry.defer_loading_group_name = std::move(*read);
    }
    return entry;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_misc_prompts(std::string_view text) {
    auto doc = load_one_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    std::vector<std::pair<std::string, std::string>> out;
    if (is_empty_value(*doc)) return out;
    if (!doc->IsMap()) return std::unexpected("invalid type, expected a map" + position_of(*doc));
    static constexpr std::string_view names[] = {"description", "prompt"};
    for (const auto& kv : *doc) {
        if (!kv.first.IsScalar()) return std::unexpected("invalid type, expected a string" + position_of(kv.first));
        auto fields = mapping_fields(kv.second, names, "VondMiscPromptInfo");
        if (!fields) return std::unexpected(std::move(fields.error()));
        for (auto name : names)
            if (!fields->contains(name)) return std::unexpected("missing field `" + std::string(name) + "`");
        if (auto d = text_of(fields->at("description"), "description"); !d) return std::unexpected(std::move(d.error()));
        auto prompt = text_of(fields->at("prompt"), "prompt");
        if (!prompt) return std::unexpected(std::move(prompt.error()));
        out.emplace_back(kv.first.Scalar(), std::move(*prompt));
    }
    return out;
}

std::expected<bj::value, std::string> read_yaml_as_json(std::string_view text) {
    auto doc = load_one_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return to_json(*doc);
}

std::expected<bj::value, std::string> read_yaml_texts_as_json(std::string_view text) {
    auto doc = load_one_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return to_json(*doc, true);
}

void store_renderer_pieces(PromptTemplateMap& map, const PromptRendererPieces& pieces) {
    static const std::map<std::string_view, std::uint8_t> codes = {
        {"history", prompt_part::history},
        {"snippet", prompt_part::snippet},
        {"document_snippet", prompt_part::document_snippet},
        {"user_input_str", prompt_part::user_input_str},
        {"relevant_contexts_workspace", prompt_part::relevant_contexts_workspace},
        {"relevant_contexts_current_file", prompt_part::relevant_contexts_current_file},
        {"relevant_context_documents", prompt_part::relevant_context_documents},
        {"relevant_contexts", prompt_part::relevant_contexts},
        {"history_user_input", prompt_part::history_user_input},
        {"assistant_response", prompt_part::assistant_response},
        {"assistant_response_extra_code_change", prompt_part::assistant_response_extra_code_change},
        {"available_instructions", prompt_part::available_instructions},
        {"web_reference", prompt_part::web_reference},
        {"relevant_web_search_contents", prompt_part::relevant_web_search_contents},
        {"response", prompt_part::response},
        {"toolcall_result", prompt_part::toolcall_result},
        {"final_input", prompt_part::final_input},
    };
    // Optional pieces: written as the empty text when absent, or only when present.
    static const std::map<std::string_view, std::pair<std::uint8_t, bool>> optional_codes = {
        {"custom_user_rules", {prompt_part::custom_user_rules, true}},
        {"modified_file_changes", {prompt_part::modified_file_changes, true}},
        {"user_files_changes", {prompt_part::user_files_changes, true}},
        {"environment_contexts", {prompt_part::environment_contexts, true}},
        {"browser_selection_snippet", {prompt_part::browser_selection_snippet, false}},
        {"log_message_snippet", {prompt_part::log_message_snippet, false}},
        {"lint_error_mention_snippet", {prompt_part::lint_error_mention_snippet, false}},
    };
    for (const auto& [name, text] : pieces.texts) {
        auto it = codes.find(name);
        if (it != codes.end()) map[it->second] = text;
    }
    for (const auto& [name, text] : pieces.optional_texts) {
        auto it = optional_codes.find(name);
        if (it == optional_codes.end()) continue;
        auto [code, empty_when_absent] = it->second;
        if (text) map[code] = *text;
        else if (empty_when_absent) map[code] = std::string();
    }
}

std::vector<ModelPromptConfig> assemble_model_prompts(ModelMaps& maps, const PromptStash& stash,
                                                      const chat::AgentContext& context, RawChatFunction function,
                                                      const std::string& config_name, const std::string& model_name,
                                                      bool exact, std::span<const ModelPromptConfig> prompt_configs,
                                                      PromptAssemblyCache* cache) {
    PromptAssemblyCache own;
    PromptAssemblyCache& readings = cache ? *cache : own;
    auto key = model_prompt_config_key(context, function, config_name, model_name, exact);
    WorkingSet ws;
    for (const auto& reference : prompt_configs) {
        auto found = stash.find(stash_key_of(reference));
        if (found == stash.end()) {
            CORVO_LOG_WARN("prompt config not found in stash: {}", json::debug_form(reference));
            continue;
        }
        const PromptTemplateInfo& info = found->second;
        bool applied = takes_agent_templates(function) ? apply_agent_template(ws, readings, function, info, reference)
                                                       : apply_classic(ws, readings, maps, key, info, reference);
        if (applied)
            ws.applied.push_back(ModelPromptConfig{reference.prompt_key, reference.prompt_label, reference.prompt_version});
    }
    maps.prompt_template_sets.insert_or_assign(key, std::move(ws.sets));
    maps.tool_descriptions.insert_or_assign(key, std::move(ws.tools));
    maps.prompt_templates.insert_or_assign(key, std::move(ws.coder));
    maps.prompt_templates_builder.insert_or_assign(key, std::move(ws.builder));
    maps.model_extras_a.insert_or_assign(key, std::move(ws.custom_agent));
    maps.model_extras_b.insert_or_assign(key, std::move(ws.fast_apply));
    return std::move(ws.applied);
}

}  // namespace corvo::model
