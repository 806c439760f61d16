/*
 * Turns the prompt templates a model refers to into the tables stored in ModelMaps under that
 * model's key. assemble_model_prompts finds each reference in the stash and, by chat function,
 * passes it to apply_classic or to apply_agent_template, which picks the builder, custom agent or
 * coder path. These fill a WorkingSet in the order of the references, so a later template
 * overwrites an earlier one in the same slot. The set moves into the maps after the last
 * reference; the agents' response schemas alone go there directly. Parsed pieces are remembered in
 * a PromptAssemblyCache by their address.
 */
#include "domain/model/prompt_assembly.hpp"

#include "domain/common/system_type.hpp"

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/template_engine.hpp"
#include "infrastructure/yaml/yaml_reader.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <charconv>
#include <map>
#include <set>

namespace corvo::model {

namespace bj = boost::json;

namespace {

// ---- YAML documents inside templates ----

using yaml::Field;
using yaml::Node;

// The first error's text; the document nested no deeper than prompt documents may be.
std::expected<yaml::NodePtr, std::string> parse_piece(std::string_view text) {
    auto root = yaml::parse_document(text, prompt_yaml_max_depth);
    if (!root) return std::unexpected(root.error().text());
    return std::move(*root);
}

std::expected<ToolPromptEntry, std::string> read_tool_prompt_entry(std::string_view text) {
    auto root = parse_piece(text);
    if (!root) return std::unexpected(std::move(root.error()));
    static constexpr Field fields[] = {{"description"}, {"params", false}, {"defer_loading_group_name", false}};
    ToolPromptEntry entry;
    // The callback's index is the field's place in `fields`: 0 is the description, 1 the params,
    // and what remains the group name. Reordering the table means reordering the branches.
    auto read = yaml::read_record(**root, "struct ToolPrompt", fields,
                                  [&](std::size_t index, const Node& value) -> std::expected<void, yaml::Error> {
                                      if (index == 0) {
                                          auto description = yaml::read_text(value);
                                          if (!description) return std::unexpected(description.error());
                                          entry.description = std::move(*description);
                                      } else if (index == 1) {
                                          // An explicit null counts as no params, so
                                          // `entry.params` keeps its default instead of holding a
                                          // JSON null.
                                          if (value.kind != Node::Kind::null) entry.params = yaml::to_json(value);
                                      } else {
                                          auto group = yaml::read_optional_text(value);
                                          if (!group) return std::unexpected(group.error());
                                          entry.defer_loading_group_name = std::move(*group);
                                      }
                                      return {};
                                  });
    if (!read) return std::unexpected(read.error().text());
    return entry;
}

// A misc snippet document as (name, prompt) pairs.
template <class Snippets>
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> snippet_pairs(
    std::expected<Snippets, PromptDocumentError> decoded) {
    // Brings the coder's and the builder's decoded misc documents to one shape, so add_misc can
    // treat both alike. Of each snippet just the name and the prompt text survive.
    if (!decoded) return std::unexpected(decoded.error().text());
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(decoded->size());
    for (auto& [name, info] : *decoded) out.emplace_back(name, std::move(info.prompt));
    return out;
}

// Any YAML document of a template as its JSON form.
std::expected<bj::value, std::string> read_yaml_as_json(std::string_view text) {
    auto root = parse_piece(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return yaml::to_json(**root);
}

// Writes each renderer section under its part code; optional ones as the table says.
void store_renderer_sections(PromptTemplateMap& map, const PromptRenderer& r) {
    using P = PromptRenderer;
    static constexpr std::pair<std::string P::*, std::uint8_t> sections[] = {
        {&P::history, prompt_part::history},
        {&P::snippet, prompt_part::snippet},
        {&P::document_snippet, prompt_part::document_snippet},
        {&P::user_input_str, prompt_part::user_input_str},
        {&P::relevant_contexts_workspace, prompt_part::relevant_contexts_workspace},
        {&P::relevant_contexts_current_file, prompt_part::relevant_contexts_current_file},
        {&P::relevant_context_documents, prompt_part::relevant_context_documents},
        {&P::relevant_contexts, prompt_part::relevant_contexts},
        {&P::history_user_input, prompt_part::history_user_input},
        {&P::assistant_response, prompt_part::assistant_response},
        {&P::assistant_response_extra_code_change, prompt_part::assistant_response_extra_code_change},
        {&P::available_instructions, prompt_part::available_instructions},
        {&P::web_reference, prompt_part::web_reference},
        {&P::relevant_web_search_contents, prompt_part::relevant_web_search_contents},
        {&P::response, prompt_part::response},
        {&P::toolcall_result, prompt_part::toolcall_result},
        {&P::final_input, prompt_part::final_input},
    };
    // Optional sections: written as the empty text when absent, or only when present.
    struct OptionalSection {
        std::optional<std::string> P::*member;
        std::uint8_t code;
        bool empty_when_absent;
    };
    static constexpr OptionalSection optional_sections[] = {
        {&P::custom_user_rules, prompt_part::custom_user_rules, true},
        {&P::modified_file_changes, prompt_part::modified_file_changes, true},
        {&P::user_files_changes, prompt_part::user_files_changes, true},
        {&P::environment_contexts, prompt_part::environment_contexts, true},
        {&P::browser_selection_snippet, prompt_part::browser_selection_snippet, false},
        {&P::log_message_snippet, prompt_part::log_message_snippet, false},
        {&P::lint_error_mention_snippet, prompt_part::lint_error_mention_snippet, false},
    };
    // These sections are written even when their text is empty, so a second renderer fully
    // replaces the first one's. They are copied, not moved, because the same decoded renderer
    // serves several scenes and stays in the cache.
    for (const auto& [member, code] : sections) map[code] = r.*member;
    for (const auto& section : optional_sections) {
        // The flag matters when two renderers reach the same scene: with it, an absent section
        // wipes the earlier text; without it, the earlier text stays.
        const auto& text = r.*section.member;
        if (text) map[section.code] = *text;
        else if (section.empty_when_absent) map[section.code] = std::string();
    }
}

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
    // Part texts by scene code, then by part code.
    PromptTemplateSets sets;
    // Keyed by tool_name_code, so all tool names outside the list share one entry.
    ToolDescriptions tools;
    // Agent prompts by agent number, and misc snippets by name. The builder's set below has the
    // same two tables but numbers its agents in its own way.
    VondCoderPrompts coder;
    VondBuilderPrompts builder;
    CustomAgentGenerationPrompt custom_agent;
    FastApplyPrompt fast_apply;
    // The references that counted as applied, in the order they came; this becomes the result of
    // assemble_model_prompts.
    std::vector<ModelPromptConfig> applied;

    WorkingSet() {
        // Scenes must exist before templates are applied: the renderer and the scene loop of
        // apply_classic look a scene up and pass over it when it is missing. The agents branch, by
        // contrast, creates the scene it writes to.
        for (auto scene : initial_prompt_scenes) sets.emplace(scene, PromptTemplateMap{});
    }
};

// The result points into the item's own metadata and is null when the key is absent, so it must
// not outlive the item.
const std::string* meta_of(const PromptTemplateItem& item, std::string_view key) {
    auto it = item.metadata.find(std::string(key));
    return it == item.metadata.end() ? nullptr : &it->second;
}

// The first piece with the name wins, and pieces without a name are passed over. The pointer leads
// into `info` itself, not to a copy, which lets callers use it as a cache key.
const PromptTemplateItem* piece_named(const PromptTemplateInfo& info, std::string_view name) {
    for (const auto& item : info.prompt_list) {
        const auto* n = meta_of(item, "name");
        if (n && *n == name) return &item;
    }
    return nullptr;
}

// A template that does not compile and one that fails while rendering are treated alike: the
// caller gets the raw content or an empty text, with no sign that rendering failed.
std::string render_or(std::string_view content, const bj::object& vars, bool keep_raw_on_error) {
    auto tmpl = util::Template::compile(content);
    if (tmpl) {
        auto rendered = tmpl->render(vars);
        if (rendered) return std::move(*rendered);
    }
    return keep_raw_on_error ? std::string(content) : std::string();
}

// Runs `read` on a miss and hands back the stored result from then on. The stored values can
// themselves be failures, so a piece that could not be read is not tried again. The key is the
// item's address, so a cache must not be used past the life of the items it has seen: another item
// at the same address would get the old reading.
template <class Map, class Read>
const typename Map::mapped_type& remembered(Map& map, const void* item, Read read) {
    auto it = map.find(item);
    if (it == map.end()) it = map.emplace(item, read()).first;
    return it->second;
}

const std::optional<ToolPromptEntry>& tool_entry(PromptAssemblyCache& cache, const PromptTemplateItem& item,
                                                 bool keep_raw_on_error) {
    // One table for each setting of the flag, because the same piece can give two different
    // entries when its rendering fails: one read from the raw text, one from an empty text.
    return remembered(cache.tools[keep_raw_on_error ? 1 : 0], &item, [&]() -> std::optional<ToolPromptEntry> {
        const bj::object vars{{"system_type", common::system_type}};
        auto entry = read_tool_prompt_entry(render_or(item.content, vars, keep_raw_on_error));
        // The error text is dropped here. store_tools takes the empty result as a sign to leave
        // the tool's entry as it was.
        if (!entry) return std::nullopt;
        return std::move(*entry);
    });
}

// The piece's YAML document as JSON; with `render`, rendered with no variables first.
const std::expected<bj::value, std::string>& yaml_document(PromptAssemblyCache& cache, const PromptTemplateItem& item,
                                                           bool render) {
    // Raw and rendered readings of the same piece are kept apart, as they may differ. When
    // rendering fails, the empty text is parsed, never the raw one.
    return remembered(cache.documents[render ? 1 : 0], &item, [&] {
        return read_yaml_as_json(render ? render_or(item.content, bj::object{}, false) : item.content);
    });
}

// The flag tells what to parse when a tool piece does not render. The classic path passes false
// and so parses an empty text; the coder and builder paths pass true and parse the piece as
// written.
void store_tools(WorkingSet& ws, PromptAssemblyCache& cache, const PromptTemplateInfo& info, bool keep_raw_on_error) {
    for (const auto& item : info.prompt_list) {
        const auto* tool = meta_of(item, "toolname");
        if (!tool) continue;
        const auto& entry = tool_entry(cache, item, keep_raw_on_error);
        // Replaces the whole entry, so params from an earlier template do not survive under a
        // later one that has none.
        if (entry) ws.tools.insert_or_assign(tool_name_code(*tool), *entry);
    }
}

// The kind a classic-path key names after its first dotted segment.
std::optional<PromptKeyType> kind_by_key(std::string_view key) {
    // Cuts at the first dot only: "x.prompt_config.tools" leaves "prompt_config.tools" and
    // matches, while "x.y.prompt_config.tools" leaves "y.prompt_config.tools" and does not. A key
    // without a dot names no kind.
    auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view rest = key.substr(dot + 1);
    static constexpr std::pair<std::string_view, PromptKeyType> by_key[] = {
        {"prompt_config.prompt_renderer", PromptKeyType::prompt_renderer},
        {"prompt_config.plan_v2", PromptKeyType::plan_v2},
        {"prompt_config.tools", PromptKeyType::tools},
        {"prompt_config.summary", PromptKeyType::summary},
        {"prompt_config.query_rewrite", PromptKeyType::query_rewrite},
        {"prompt_config.plan", PromptKeyType::plan},
        {"prompt_config.proposal", PromptKeyType::proposal},
        {"prompt_config.proposal_intent", PromptKeyType::proposal_intent},
        {"prompt_config.agents", PromptKeyType::agents},
    };
    // The whole remainder must be equal, so "prompt_config.plan" is not taken for
    // "prompt_config.plan_v2" and the order of the table does not matter.
    for (const auto& [text, kind] : by_key)
        if (text == rest) return kind;
    return std::nullopt;
}

// The scenes that a template's named pieces are copied to. One plan_v2 template feeds six scenes;
// kinds not listed have none, which makes the scene loop of apply_classic do nothing for them.
std::vector<std::uint8_t> target_scenes(PromptKeyType kind) {
    switch (kind) {
        case PromptKeyType::plan_v2: return {1, 8, 9, 12, 11, 10};
        case PromptKeyType::summary: return {6};
        case PromptKeyType::query_rewrite: return {14};
        case PromptKeyType::plan: return {0};
        case PromptKeyType::proposal: return {3};
        case PromptKeyType::proposal_intent: return {2};
        default: return {};
    }
}

// The scenes whose system text comes from the "agents" template, which maps agent codes 5 to 9
// onto scenes 8 to 12. The two ranges must change together.
bool is_agent_scene(std::uint8_t scene) { return scene >= 8 && scene <= 12; }

// Returns whether the template counts as applied.
bool apply_classic(WorkingSet& ws, PromptAssemblyCache& cache, ModelMaps& maps, const ModelPromptConfigKey& key,
                   const PromptTemplateInfo& info, const ModelPromptConfig& reference) {
    const auto own_kind = info.kind();
    // Judged by the template's own kind, whatever its key says, and the function then goes on to
    // the key as usual. Unless both pieces are there, an earlier fast-apply prompt stays in force.
    if (own_kind == PromptKeyType::fast_apply) {
        const auto* system = piece_named(info, "system");
        const auto* user = piece_named(info, "user");
        if (system && user) ws.fast_apply = FastApplyPrompt{system->content, user->content};
    }
    // The key has the first word, the template's own kind the second; with neither, the kind is
    // unknown.
    PromptKeyType kind = kind_by_key(info.prompt_key).value_or(own_kind.value_or(PromptKeyType::unknown));
    // Kinds numbered 9 and up have no handling on this path. The template is logged and changes
    // nothing below, yet still counts as applied, so its reference appears in the result. The test
    // relies on the numbering of PromptKeyType.
    if (static_cast<std::uint8_t>(kind) >= 9) {
        CORVO_LOG_WARN("unexpected prompt key type: {}, {}", info.prompt_key, info.prompt_label);
        return true;
    }
    switch (kind) {
        case PromptKeyType::prompt_renderer: {
            for (const auto& item : info.prompt_list) {
                const auto* name = meta_of(item, "name");
                if (!name || *name != "prompt_renderer") continue;
                // A failed decoding is remembered too, so another model that shares the cache logs
                // the same error without decoding again.
                const auto& pieces = remembered(cache.renderers, &item, [&]() -> std::expected<PromptRenderer, std::string> {
                    auto decoded = decode_prompt_renderer(item.content);
                    if (!decoded) return std::unexpected(decoded.error().text());
                    return std::move(*decoded);
                });
                if (!pieces) {
                    CORVO_LOG_ERROR("build prompt template failed, prompt config: {}, err: {}", json::debug_form(reference),
                                    pieces.error());
                    // Keeps the reference out of the applied list. Sections already stored from an
                    // earlier piece of this template are not undone.
                    return false;
                }
                // One renderer serves all these scenes. Scene 6, the summary's, is not among them
                // and gets no renderer sections.
                for (std::uint8_t scene : {3, 0, 1, 2, 14, 8, 9, 12, 11, 10}) {
                    auto it = ws.sets.find(scene);
                    if (it != ws.sets.end()) store_renderer_sections(it->second, *pieces);
                }
            }
            return true;
        }
        case PromptKeyType::tools: store_tools(ws, cache, info, false); return true;
        case PromptKeyType::agents: {
            for (const auto& item : info.prompt_list) {
                const auto* agent = meta_of(item, "agent_type");
                if (!agent) continue;
                auto type = agent_v3::agent_type_from_str(*agent);
                // An agent type that is not recognised falls back to the builder's code instead of
                // being skipped.
                auto code = static_cast<std::uint8_t>(type.value_or(agent_v3::AgentType::builder));
                const auto* prompt_type = meta_of(item, "prompt_type");
                if (!prompt_type) continue;
                if (*prompt_type == "response_schema") {
                    const auto& schema = yaml_document(cache, item, true);
                    // Goes straight into the maps, not through the working set. Entries that an
                    // earlier assembly left under the same key are therefore not cleared, merely
                    // overwritten agent by agent, and a schema that cannot be read leaves the old
                    // one standing.
                    if (schema) maps.scene_entries[key].insert_or_assign(code, *schema);
                } else if (*prompt_type == "system") {
                    // Shifts the agent's code to its scene: 5 becomes 8 and 9 becomes 12. System
                    // texts for other codes are ignored.
                    if (code >= 5 && code <= 9) ws.sets[static_cast<std::uint8_t>(code + 3)][prompt_part::system] = item.content;
                } else if (*prompt_type == "user_input") {
                    // Scene 8 takes its user input from here, and the scene loop below leaves that
                    // part alone, so the two templates can come in either order.
                    if (code == 5) ws.sets[8][prompt_part::user_input] = item.content;
                }
            }
            return true;
        }
        default: break;
    }
    // Reached by the kinds whose named pieces are copied as they are. A kind without target scenes
    // falls through to the final return and counts as applied.
    for (std::uint8_t scene : target_scenes(kind)) {
        auto it = ws.sets.find(scene);
        if (it == ws.sets.end()) continue;
        auto& map = it->second;
        for (const auto& item : info.prompt_list) {
            const auto* name = meta_of(item, "name");
            if (!name) continue;
            if (*name == "system") {
                // Agent scenes keep the system text of the "agents" template. Of the six plan_v2
                // scenes, 1 is thus the one that takes "system" from here.
                if (!is_agent_scene(scene)) map[prompt_part::system] = item.content;
            } else if (*name == "system_ext") {
                map[prompt_part::system_ext] = item.content;
            } else if (*name == "custom_agent_system") {
                map[prompt_part::custom_agent_system] = item.content;
            } else if (*name == "custom_agent_system_ext") {
                map[prompt_part::custom_agent_system_ext] = item.content;
            } else if (*name == "user_input") {
                // For plan_v2 this fills scenes 1, 9, 10, 11 and 12, and spares 8, whose text the
                // "agents" template supplies.
                if (scene != 8) map[prompt_part::user_input] = item.content;
            } else if (*name == "rules") {
                map[prompt_part::rules] = item.content;
            } else if (*name == "response_yaml") {
                const auto& schema = yaml_document(cache, item, false);
                // A bad schema costs just this part; the template's other pieces are still stored.
                // The document is parsed once, but the error is logged for each scene that asks
                // for it.
                if (!schema) {
                    CORVO_LOG_ERROR("parse response_yaml failed: {}", schema.error());
                    continue;
                }
                // Parts hold text, so the parsed document is written back as JSON text.
                map[prompt_part::response_yaml] = json::to_text(*schema);
            }
        }
    }
    return true;
}

// The vond builder's snippets with `builder`, the vond coder's without.
std::expected<void, std::string> add_misc(PromptAssemblyCache& cache, std::map<std::string, std::string>& table,
                                          const PromptTemplateInfo& info, std::string_view missing, bool builder) {
    // `missing` is the caller's error text for a template without a "misc" piece, so the log can
    // tell the paths apart.
    const auto* misc = piece_named(info, "misc");
    if (!misc) return std::unexpected(std::string(missing));
    const auto& pairs = remembered(cache.misc, misc, [&] {
        return builder ? snippet_pairs(decode_vond_builder_misc(misc->content))
                       : snippet_pairs(decode_vond_coder_misc(misc->content));
    });
    if (!pairs) return std::unexpected(pairs.error());
    // Merges into the table: snippets of the same name are overwritten, and others from earlier
    // misc templates stay. The pairs are copied because the cache keeps its own.
    for (const auto& [name, text] : *pairs) table.insert_or_assign(name, text);
    return {};
}

std::expected<void, std::string> apply_coder(WorkingSet& ws, PromptAssemblyCache& cache, const PromptTemplateInfo& info,
                                             PromptKeyType kind) {
    switch (kind) {
        case PromptKeyType::vond_master_agent:
        case PromptKeyType::vond_search_agent:
        case PromptKeyType::vond_compact_prompt:
        case PromptKeyType::vond_custom_sub_agent: {
            // Both required pieces are checked before anything is written, so an incomplete
            // template leaves the agent's earlier prompt untouched.
            const auto* system = piece_named(info, "system");
            if (!system) return std::unexpected("missing system for max");
            const auto* user = piece_named(info, "user");
            if (!user) return std::unexpected("missing user for max");
            VondCoderAgentPrompt prompt{system->content, split_user_templates(user->content), std::nullopt, std::nullopt};
            // Optional in two ways: when the piece is missing, or its YAML cannot be read, the
            // prompt is stored without the tool information and no error is raised.
            if (const auto* info_piece = piece_named(info, "sub_agent_tool_prompt_info")) {
                const auto& read = yaml_document(cache, *info_piece, false);
                if (read) prompt.sub_agent_tool_prompt_info = *read;
            }
            if (const auto* result = piece_named(info, "sub_agent_result")) prompt.sub_agent_result = result->content;
            // The agent number is derived from the kind's place in PromptKeyType, less 10.
            // Renumbering that enum would silently change the keys of `ws.coder.agents`.
            auto type = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) - 10);
            ws.coder.agents.insert_or_assign(type, std::move(prompt));
            return {};
        }
        case PromptKeyType::tools: store_tools(ws, cache, info, true); return {};
        case PromptKeyType::misc: return add_misc(cache, ws.coder.templates, info, "missing misc for max", false);
        default: return std::unexpected("invalid name");
    }
}

std::expected<void, std::string> apply_builder(WorkingSet& ws, PromptAssemblyCache& cache,
                                               const PromptTemplateInfo& info, PromptKeyType kind) {
    // Agent numbers are spelled out case by case here, not derived from the enum as in
    // apply_coder. The tools, misc and unknown kinds return inside the switch, so `type` is set
    // whenever control gets past it.
    std::optional<std::uint8_t> type;
    switch (kind) {
        case PromptKeyType::vond_master_agent: type = 0; break;
        case PromptKeyType::vond_search_agent: type = 1; break;
        case PromptKeyType::vond_document_agent: type = 2; break;
        case PromptKeyType::vond_project_preparation_agent: type = 3; break;
        case PromptKeyType::vond_web_development_agent: type = 4; break;
        case PromptKeyType::vond_compact_prompt: type = 5; break;
        case PromptKeyType::tools: store_tools(ws, cache, info, true); return {};
        case PromptKeyType::misc:
            return add_misc(cache, ws.builder.templates, info, "missing misc for vond builder", true);
        default: return std::unexpected("invalid name");
    }
    const auto* system = piece_named(info, "system");
    if (!system) return std::unexpected("missing system for vond builder");
    const auto* user = piece_named(info, "user");
    if (!user) return std::unexpected("missing user for vond builder");
    // Replaces the agent's whole prompt, so the last complete template for an agent wins.
    ws.builder.agents.insert_or_assign(*type, make_vond_builder_agent_prompt(system->content, user->content));
    return {};
}

// Takes a single kind and refuses the rest, tools and misc included. There is one prompt and no
// table, so a later template replaces the earlier one.
std::expected<void, std::string> apply_custom_agent(WorkingSet& ws, const PromptTemplateInfo& info,
                                                    PromptKeyType kind) {
    if (kind != PromptKeyType::custom_agent_generation) return std::unexpected("invalid name");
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
        // A template that does not state its kind cannot be placed: unlike the classic path, this
        // one never falls back to the prompt key.
        done = std::unexpected("missing type");
    } else if (function == RawChatFunction::vond_builder) {
        done = apply_builder(ws, cache, info, *kind);
    } else if (function == RawChatFunction::custom_agent_generation) {
        done = apply_custom_agent(ws, info, *kind);
    } else {
        done = apply_coder(ws, cache, info, *kind);
    }
    // The path functions return their error as text so that it is logged in one place, with a
    // wording chosen by function. A failure affects this template alone, and the caller goes on to
    // the next.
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

// Chat functions with codes 6 to 10 use the agent templates, the rest the classic path. The range
// follows the numbering of RawChatFunction, so a function added outside it gets classic handling.
bool takes_agent_templates(RawChatFunction function) {
    auto code = static_cast<std::uint8_t>(function);
    return code >= 6 && code <= 10;
}

}  // namespace

// Built from the named templates on the first call and shared afterwards; the language makes that
// first build happen once even with concurrent callers. It does not depend on what
// assemble_model_prompts stores for a model.
const CustomAgentGenerationPrompt& custom_agent_generation_prompt() {
    static const CustomAgentGenerationPrompt prompt{
        util::named_prompt_template("prompt_template_custom_agent_generation_base_prompt"),
        split_user_templates(util::named_prompt_template("prompt_template_custom_agent_generation_user_input"))};
    return prompt;
}

// The code is the name's position in `tool_names`, so new names belong at the end: inserting one
// earlier would shift the codes after it. Matching is exact and case-sensitive, which keeps
// "apply_patch" (9) and "ApplyPatch" apart.
std::uint8_t tool_name_code(std::string_view name) {
    for (std::size_t i = 0; i < tool_names.size(); ++i)
        if (tool_names[i] == name) return static_cast<std::uint8_t>(i);
    // The position of "unknown" in the list, which must stay in step with this number.
    return 36;
}

std::vector<ModelPromptConfig> assemble_model_prompts(ModelMaps& maps, const PromptStash& stash,
                                                      const chat::AgentContext& context, RawChatFunction function,
                                                      const std::string& config_name, const std::string& model_name,
                                                      bool exact, std::span<const ModelPromptConfig> prompt_configs,
                                                      PromptAssemblyCache* cache) {
    // Without a cache from the caller, readings are shared between the references of this call and
    // then dropped. A caller that assembles several models from one stash can pass its own and
    // parse each piece once.
    PromptAssemblyCache own;
    PromptAssemblyCache& readings = cache ? *cache : own;
    auto key = model_prompt_config_key(context, function, config_name, model_name, exact);
    WorkingSet ws;
    for (const auto& reference : prompt_configs) {
        auto found = stash.find(stash_key_of(reference));
        // A reference the stash does not hold is left out of the result, and the remaining ones
        // are still assembled.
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
    // Each table's entry for the key is replaced as a whole, even when no template applied, so
    // texts from an earlier assembly do not linger. All six are stored whatever the function;
    // those its path did not fill hold their initial state.
    maps.prompt_template_sets.insert_or_assign(key, std::move(ws.sets));
    maps.tool_descriptions.insert_or_assign(key, std::move(ws.tools));
    maps.prompt_templates.insert_or_assign(key, std::move(ws.coder));
    maps.prompt_templates_builder.insert_or_assign(key, std::move(ws.builder));
    maps.model_extras_a.insert_or_assign(key, std::move(ws.custom_agent));
    maps.model_extras_b.insert_or_assign(key, std::move(ws.fast_apply));
    // The explicit move is needed because `applied` is a member, and a returned member of a local
    // is not moved by itself.
    return std::move(ws.applied);
}

}  // namespace corvo::model
