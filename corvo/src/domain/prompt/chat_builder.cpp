#include "domain/prompt/chat_builder.hpp"

#include "domain/common/system_type.hpp"

#include "domain/context_resolver/context_collector.hpp"
#include "domain/records/prompt/expand_range.hpp"
#include "infrastructure/common/app_runtime_info.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace corvo::prompt {

namespace asio = boost::asio;
namespace bj = boost::json;
using context::ContextResolverResult;
using context::ContextResolverServerContext;

// ---- workspace context ----

namespace {

struct CursorDeleter {
    void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
};

constexpr std::string_view declarator_query = "(variable_declarator) @declarator";

// Built once; read without a lock afterwards.
const std::unordered_map<std::string_view, std::string_view>& identifier_queries() {
    static const std::unordered_map<std::string_view, std::string_view> table{
        {"javascript", declarator_query}, {"javascriptreact", declarator_query},
        {"typescript", declarator_query}, {"typescriptreact", declarator_query},
        {"java", declarator_query},       {"csharp", declarator_query},
    };
    return table;
}

context::Range to_context_range(const ide_model::Range& r) {
    return {{r.start.line, r.start.character}, {r.end.line, r.end.character}, r.is_empty, r.is_single_line};
}

context::Document document_of(const context::DocumentFromCommand& editor) {
    context::Document d;
    d.document = ide_model::VSTextDocument::from_text_document(editor.document);
    d.language = editor.language;
    d.selection = editor.selection;
    d.visible_ranges = editor.visible_ranges;
    d.file_name = editor.file_name;

    const std::string source = d.document.get_text();
    const std::string& language_id = d.document.language_id;
    auto nodes = parser::parse_source_query(language_id, source);
    auto variables = extract_variable_identifiers(language_id, source);
    // A function bound to a variable ends where its declarator ends.
    for (auto& node : nodes)
        for (const auto& v : variables)
            if (v.end_index == node.end_index) {
                node.identifier = v.identifier;
                break;
            }
    ide_model::Range selection{{editor.selection.start.line, editor.selection.start.character},
                               {editor.selection.end.line, editor.selection.end.character}};
    selection.is_empty = selection.start == selection.end;
    selection.is_single_line = selection.start.line == selection.end.line;
    d.expanded_range = to_context_range(expand_range_to_functions(d.document, nodes, selection).range);
    return d;
}

}  // namespace

std::vector<parser::SyntaxNodeInfo> extract_variable_identifiers(std::string_view language_id,
                                                                std::string_view source) {
    const auto& table = identifier_queries();
    auto entry = table.find(language_id);
    if (entry == table.end() || entry->second.empty()) return {};
    const std::string_view query_text = entry->second;
    auto tree = parser::grammar_for_language_id(language_id, source);
    if (!tree) {
        CORVO_LOG_ERROR("Failed to parse code, language_id: {}, code: {}", language_id, source);
        return {};
    }
    const TSQuery* query = parser::compiled_query(ts_tree_language(tree->get()), query_text);
    if (!query) return {};
    std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
    ts_query_cursor_exec(cursor.get(), query, ts_tree_root_node(tree->get()));
    std::vector<parser::SyntaxNodeInfo> out;
    TSQueryMatch match;
    while (ts_query_cursor_next_match(cursor.get(), &match)) {
        if (match.capture_count == 0) continue;
        TSNode node = match.captures[0].node;
        if (std::string_view(ts_node_type(node)) != "variable_declarator") continue;
        const std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
        parser::SyntaxNodeInfo info;
        info.node_type = "variable_declarator";
        info.identifier = std::string(source.substr(start, end - start));
        info.start_index = parser::char_index_at(source, start);
        info.end_index = parser::char_index_at(source, end);
        info.start_line = ts_node_start_point(node).row;
        info.end_line = ts_node_end_point(node).row;
        info.start_column = ts_node_start_point(node).column;
        info.end_column = ts_node_end_point(node).column;
        out.push_back(std::move(info));
    }
    return out;
}

context::WorkspaceContext turn_workspace_context(const ChatPromptArgs& args) {
    if (args.workspace_context) {
        CORVO_LOG_INFO("[context_builder]: use previous workspace context for inline chat");
        return *args.workspace_context;
    }
    context::WorkspaceContext w;
    w.workspace_folders = args.workspace_folders;
    if (args.active_text_editor) w.document = document_of(*args.active_text_editor);
    return w;
}

// ---- server context variables ----

std::string format_current_time(const std::tm& local) {
    static constexpr std::array<std::string_view, 7> weekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                              "Thursday", "Friday", "Saturday"};
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = buffer;
    out += "\xEF\xBC\x8C";  // U+FF0C
    out += weekdays[static_cast<std::size_t>(local.tm_wday) % weekdays.size()];
    return out;
}

ContextResolverServerContext start_server_context(const context::WorkspaceContext& workspace) {
    ContextResolverServerContext s;
    std::string first = workspace.workspace_folders.empty() ? std::string() : workspace.workspace_folders.front();
    std::string all;
    for (std::size_t i = 0; i < workspace.workspace_folders.size(); ++i) {
        if (i) all += '\n';
        all += workspace.workspace_folders[i];
    }
    s.workspace_folder = bj::value(first);
    s.workspace_path = bj::value(first);
    s.workspace_folders = bj::value(all);
    s.badge_clickable = bj::value(true);
    return s;
}

void merge_server_context(ContextResolverServerContext& into, const ContextResolverServerContext& from) {
    boost::mp11::mp_for_each<boost::describe::describe_members<ContextResolverServerContext,
                                                               boost::describe::mod_public>>([&](auto member) {
        auto& target = into.*member.pointer;
        if (!target && from.*member.pointer) target = from.*member.pointer;
    });
}

std::map<std::string, std::string> server_context_variables(const ContextResolverServerContext& server) {
    bj::value encoded = json::encode(server);
    if (!encoded.is_object()) throw std::logic_error("Expected a struct that serializes to an object");
    auto& object = encoded.as_object();
    if (!object.contains("version_code")) object["version_code"] = nullptr;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : object) {
        std::string text = value.is_string() ? std::string(value.as_string()) : json::to_text(value);
        if (!text.empty()) out.emplace(std::string(key), std::move(text));
    }
    return out;
}

// ---- render context ----

namespace {

std::string_view mention_type(const context::Variable& v) {
    if (v.code_chunk) return v.code_chunk->provider;
    if (v.text) return v.text->provider;
    if (v.folder) return v.folder->provider;
    if (v.file) return v.file->provider;
    if (v.file_top_level) return v.file_top_level->provider;
    if (v.class_) return v.class_->provider;
    if (v.class_top_level) return v.class_top_level->provider;
    if (v.method) return v.method->provider;
    if (v.embedding_chunk) return v.embedding_chunk->provider;
    return {};
}

template <class T>
std::vector<T> or_empty(std::optional<std::vector<T>>& part) {
    return part ? std::move(*part) : std::vector<T>{};
}

}  // namespace

context::Context build_render_context(std::vector<ContextResolverResult> resolved, std::optional<context::Context> start) {
    context::Context ctx = start ? std::move(*start) : context::Context{};
    for (auto& r : resolved) {
        const std::string& id = r.id;
        context::ContextResolverRenderContext part =
            r.render_context ? std::move(*r.render_context) : context::ContextResolverRenderContext{};
        if (id == "code_user_message") {
            for (auto& item : or_empty(part.hash_codes)) {
                const std::string_view type = mention_type(item);
                if ((type == "file" || type == "figma") && item.file) ctx.hash_files.push_back(std::move(*item.file));
                else if (type == "code") ctx.hash_codes.push_back(std::move(item));
                else ctx.workspace_contexts.push_back(std::move(item));
            }
        } else if (id == "code_current_editor") {
            if (part.current_file &&
                !(part.current_file->select_range.start_line < 1 && part.current_file->visible_range.start_line < 1))
                ctx.current_file = std::move(part.current_file);
        } else if (id == "code_selection") {
            ctx.selected_code_snippets = or_empty(part.selected_code_snippets);
        } else if (id == "terminal_context") {
            ctx.terminal_selections = or_empty(part.terminal_selections);
        } else if (id == "web_search") {
            ctx.search_reference_data = std::move(part.search_reference_data);
        } else if (id == "external_document") {
            ctx.document_contexts = or_empty(part.document_contexts);
        } else if (id == "user_interaction_context") {
            ctx.user_interaction_contexts = std::move(part.user_interaction_contexts);
        } else if (id == "code_browser_selection") {
            ctx.hash_code_browser_selections = std::move(part.hash_code_browser_selections);
        } else if (id == "log_message") {
            ctx.hash_log_messages = std::move(part.hash_log_messages);
        } else if (id == "lint_error_context") {
            ctx.lint_error_flag = true;
            ctx.lint_errors = std::move(part.lint_errors);
            CORVO_LOG_DEBUG("[LINT_ERRORS_MENTION] Injected lint_errors: {}", json::debug_form(ctx.lint_errors));
        } else if (id == "problem_context") {
            if (part.lint_errors && !part.lint_errors->empty()) {
                ctx.lint_error_flag = true;
                if (!ctx.lint_errors) ctx.lint_errors.emplace();
                for (auto& e : *part.lint_errors) ctx.lint_errors->push_back(e);
            }
            CORVO_LOG_DEBUG("[PROBLEM_CONTEXT_MENTION] Injected problem lint_errors: {}",
                            json::debug_form(part.lint_errors));
        } else if (id == "custom_rules") {
            ctx.hash_rule_file_paths = std::move(part.hash_rule_file_paths);
            ctx.updated_rule_files = std::move(part.updated_rule_files);
        } else if (id == "file_diff") {
            ctx.file_changes_context = std::move(part.file_changes);
            if (ctx.file_changes_context)
                CORVO_LOG_INFO(
                    "[ChatPromptBuilder] Injected file_changes_context from FileDiffResolver: {} modified, {} deleted",
                    ctx.file_changes_context->update_files_summary.size(),
                    ctx.file_changes_context->delete_files_summary.size());
        } else if (id == "slash_command") {
            ctx.resolved_slash_commands = std::move(part.resolved_slash_commands);
            if (ctx.resolved_slash_commands)
                CORVO_LOG_INFO("[ChatPromptBuilder] Injected resolved_slash_commands from SlashCommandResolver: {} commands",
                               ctx.resolved_slash_commands->size());
        }
    }
    return ctx;
}

// ---- the builder ----

namespace {

constexpr std::array<std::string_view, 13> default_context_ids{
    "code_current_editor", "code_selection",  "terminal_context",       "code_user_message", "custom_rules",
    "external_document",   "web_search",      "code_browser_selection", "log_message",       "lint_error_context",
    "problem_context",     "file_diff",       "slash_command"};

bool locale_follows_language(std::optional<std::uint8_t> feature_kind) {
    if (!feature_kind) return false;
    switch (*feature_kind) {
        case 23: case 24: case 25: case 26: case 27: case 29: return true;
        default: return false;
    }
}

std::string list_text(const std::vector<std::string>& ids) {
    return json::debug_form(ids);
}

std::tm local_now() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm out{};
    localtime_r(&now, &out);
    return out;
}

asio::awaitable<std::vector<ContextResolverResult>> collect_process_wide(context::ContextCollectorParams params) {
    co_return co_await context_resolver::collect_contexts(std::move(params));
}

asio::awaitable<dynamic_config::FetchResult> dynamic_config_process_wide(chat::AgentContext context) {
    co_return co_await dynamic_config::get_dynamic_config_with_fetch(context);
}

bool snippets_switched_off(const dynamic_config::FetchResult& config) {
    if (!config) return false;
    const auto& features = config->kesto_app.ai_features;
    return features && features->disable_prompt_selected_code.value_or(false);
}

}  // namespace

ChatPromptBuilderImpl::ChatPromptBuilderImpl(std::shared_ptr<locale::LocaleService> locale,
                                             std::shared_ptr<user_configuration::ConfigurationService> configuration)
    : ChatPromptBuilderImpl(std::move(locale), std::move(configuration), &collect_process_wide,
                            &dynamic_config_process_wide, &local_now) {}

ChatPromptBuilderImpl::ChatPromptBuilderImpl(std::shared_ptr<locale::LocaleService> locale,
                                             std::shared_ptr<user_configuration::ConfigurationService> configuration,
                                             Collect collect, DynamicConfig dynamic_config, Clock clock)
    : locale_(std::move(locale)),
      configuration_(std::move(configuration)),
      collect_(std::move(collect)),
      dynamic_config_(std::move(dynamic_config)),
      clock_(std::move(clock)) {}

asio::awaitable<ChatPromptContext> ChatPromptBuilderImpl::context_builder(chat::AgentContext agent_context,
                                                                          ChatPromptArgs args,
                                                                          ChatPromptRequest request) const {
    const std::string language = agent_context.language.value_or("zh-cn");
    ChatPromptContext out;
    out.workspace_context = turn_workspace_context(args);
    const auto& workspace = out.workspace_context;

    context::ContextResolverContext resolver_input;
    resolver_input.request_context = agent_context;
    resolver_input.document = workspace.document;
    resolver_input.chat_session_id = request.chat_session_id;
    resolver_input.user_id = request.user_id;
    resolver_input.user_message = request.user_message;
    resolver_input.workspace_context = workspace;
    resolver_input.scene_location = args.scene_location;
    resolver_input.mention_context = args.mention_context;
    resolver_input.code_selections = args.code_selections;
    resolver_input.terminal_context = args.terminal_context;
    resolver_input.use_file_context = args.use_file_context;
    resolver_input.user_message_id = args.user_message_id;
    resolver_input.model_info = args.model_info;
    resolver_input.decouple_enabled = request.decouple_enabled;

    std::vector<std::string> additional;
    if (args.scene_location == inline_chat_scene) additional.emplace_back("user_interaction_context");
    CORVO_LOG_INFO("[ChatPromptBuilderImpl] additional_contexts: {}", list_text(additional));

    std::set<std::string> required(default_context_ids.begin(), default_context_ids.end());
    required.insert(additional.begin(), additional.end());
    context::ContextCollectorParams params;
    params.required_context_ids.assign(required.begin(), required.end());
    params.context = std::move(resolver_input);
    CORVO_LOG_DEBUG("[PromptBuilder] context_params:  ContextCollectorParams {{ required_context_ids: {} }}",
                    list_text(params.required_context_ids));

    auto resolved = co_await collect_(std::move(params));
    CORVO_LOG_INFO("[ChatPromptBuilderImpl] resolved contexts");

    ContextResolverServerContext server = start_server_context(workspace);
    auto config = co_await dynamic_config_(agent_context);
    const bool collect_snippets = !request.skip_current_editor_snippets && !snippets_switched_off(config);

    std::vector<context::ContextResolverReference> snippets;
    for (const auto& r : resolved) {
        if (r.server_context) merge_server_context(server, *r.server_context);
        if (r.id == "code_current_editor" && r.metadata && !out.metadata) out.metadata = r.metadata;
        if (collect_snippets && r.id == "code_current_editor" && r.references)
            for (const auto& s : *r.references)
                if (s.start_line != 0 && s.start_line != s.end_line) snippets.push_back(s);
    }

    std::optional<std::string> refactor_mode, refactor_preference;
    if (args.refactor_mode || args.refactor_custom_preference) {
        refactor_mode = args.refactor_mode;
        refactor_preference = args.refactor_custom_preference;
    } else if (configuration_) {
        auto found = co_await configuration_->get_conf_by_user_id(agent_context, agent_context.user_info.user_id);
        if (found) {
            refactor_mode = found->configuration.refactor_agent.mode;
            refactor_preference = found->configuration.refactor_agent.custom_preference;
        }
    }

    auto text = [](std::string_view s) { return std::optional<bj::value>(bj::value(bj::string_view(s.data(), s.size()))); };
    auto opt_text = [&](const std::optional<std::string>& s) {
        return s ? text(*s) : std::optional<bj::value>{};
    };
    const auto& document = workspace.document;
    // The user's text goes into the variables below, without passing through the server context.
    server.input.reset();
    server.raw_input.reset();
    server.language = text(document.language.language_id);
    server.comment_style = opt_text(document.language.comment_style);
    server.current_filename = text(document.file_name);
    server.brand = text(common::app_runtime_info().product_brand_name);
    server.current_time = text(format_current_time(clock_()));
    server.system_type = text(std::string(common::system_type_display));
    std::optional<std::string> home = base::read_env_var(base::env::home);
    server.home_dir = home ? text(std::filesystem::path(*home).string()) : std::optional<bj::value>{};
    server.unique_user_id = opt_text(agent_context.device_id);
    server.workspace_id = opt_text(agent_context.workspace_id);
    server.user_data_dir = opt_text(base::read_env_var(base::env::user_data_dir));
    server.refactor_mode = opt_text(refactor_mode);
    server.refactor_custom_preference = opt_text(refactor_preference);
    server.language_settings = text(language);
    if (locale_follows_language(request.feature_kind)) {
        server.locale = text(language);
    } else {
        const bool only_mention = args.mention_context && args.mention_context->only_mention.value_or(false);
        server.locale = text(locale_ ? locale_->get_locale(*request.user_message, language, only_mention,
                                                           request.fallback_locale)
                                     : language);
    }
    server.is_inline_chat = bj::value(args.scene_location == inline_chat_scene);
    server.is_command = bj::value(false);
    if (const auto& mentions = args.mention_context) {
        server.hash_workspace =
            mentions->hash_workspace ? std::optional<bj::value>(*mentions->hash_workspace) : std::nullopt;
        if (mentions->hash_files) server.hash_file = bj::value(mentions->hash_files->size());
        if (mentions->hash_symbols) server.hash_code = bj::value(mentions->hash_symbols->size());
        if (mentions->hash_folders) server.hash_folder = bj::value(mentions->hash_folders->size());
    }
    out.variables = server_context_variables(server);
    out.variables.erase("input");
    out.variables.erase("raw_input");
    if (!request.user_message->empty()) {
        out.variables.emplace("raw_input", *request.user_message);
        out.variables.emplace("input", *request.user_message);
    }

    std::unordered_set<std::string> seen;
    for (auto& s : snippets)
        if (seen.insert(s.uri + "_" + std::to_string(s.start_line) + "_" + std::to_string(s.end_line)).second)
            out.current_editor_snippets.push_back(std::move(s));

    out.context = build_render_context(std::move(resolved));
    if (args.mention_context && args.mention_context->hash_folders) {
        std::vector<std::string> paths;
        for (const auto& f : *args.mention_context->hash_folders) paths.push_back(f.folder_path);
        out.context.hash_folder_paths = std::move(paths);
    }
    out.context.code_language_environment = args.code_language_environment;
    CORVO_LOG_INFO("[ChatPromptBuilderImpl] build prompt finish");
    co_return out;
}

}  // namespace corvo::prompt
