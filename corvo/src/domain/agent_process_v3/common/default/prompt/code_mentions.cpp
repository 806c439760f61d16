// The context items of a main agent's user message: terminal selections, code mentions, mentioned
// files, browser selections, logs, web references, documents, problems, selected snippets, rules,
// file changes and the re-run Read and LS calls, each through its snippet template, within the
// token budget. Items over the character limit are dropped whole; an item over the remaining
// budget ends its list.

#include "domain/agent_process_v3/common/default/prompt/prompt_renderer.hpp"
#include "domain/agent_process_v3/common/utils/prompt_helpers.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>

namespace corvo::agent_process_v3 {

namespace bj = boost::json;

namespace {

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// A snippet template compiled once for the call; absent when missing or malformed.
using Compiled = std::optional<util::Template>;

Compiled compiled(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto made = util::cached_template(*text);
    if (!made) return std::nullopt;
    return std::move(*made);
}

std::optional<std::string> render_with(const Compiled& compiled, const bj::object& context) {
    if (!compiled) return std::nullopt;
    auto rendered = compiled->render(context);
    if (!rendered) return std::nullopt;
    return std::move(*rendered);
}

bool within_chars(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return true;  // never more characters than bytes
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80 && ++chars > limit) return false;
    return true;
}

UserQueryPart text_part(std::string text) {
    UserQueryPart part;
    part.text = std::move(text);
    return part;
}

// Budget state of one call.
struct Budget {
    std::int64_t left;
    std::int64_t charged = 0;
    void charge(std::int64_t n) {
        left -= n;
        charged += n;
    }
};

void render_text_part(std::vector<UserQueryPart>& parts, const Compiled& text,
                      const bj::object& context) {
    auto rendered = render_with(text, context);
    if (rendered && !is_blank(*rendered)) parts.push_back(text_part(std::move(*rendered)));
}

bj::object snippet_context(std::string_view file_path, std::int64_t start, std::int64_t end, std::string_view content) {
    return bj::object{{"file_path", file_path},
                      {"start_line", std::to_string(start)},
                      {"end_line", std::to_string(end)},
                      {"content", content}};
}

// Items dropped from the end until the rendered list fits; returns the tokens charged.
std::int64_t render_aggregated_part(std::vector<UserQueryPart>& parts, const Compiled& wrapper,
                                    const Compiled& content_template,
                                    const std::vector<bj::object>& items, std::string_view list_name,
                                    std::int64_t budget, std::size_t limit) {
    if (items.empty() || budget <= 0) return 0;
    for (std::size_t n = items.size(); n >= 1; --n) {
        bj::array list;
        list.reserve(n);
        for (std::size_t i = 0; i < n; ++i) list.push_back(items[i]);
        bj::object context{{list_name, std::move(list)}};
        auto rendered = render_with(content_template, context);
        if (!rendered || is_blank(*rendered)) continue;
        std::string content = limit_snippet_chars(std::move(*rendered), limit);
        if (content.empty()) continue;
        const std::int64_t t = text_tokens(content);
        if (t > budget) continue;
        render_text_part(parts, wrapper, bj::object{{"content", content}});
        return t;
    }
    return 0;
}

void render_tool_call_pair(std::vector<UserQueryPart>& parts, const Compiled& call_template,
                           const Compiled& result_template, std::string_view name,
                           std::string_view params, std::string result, std::size_t limit) {
    std::string kept = limit_snippet_chars(std::move(result), limit);
    if (kept.empty()) return;
    bj::object context{{"tool_calling_name", name}, {"tool_calling_params", params}, {"tool_calling_result", kept}};
    auto call = render_with(call_template, context);
    auto answer = render_with(result_template, context);
    if (!call || !answer || is_blank(*call) || is_blank(*answer)) return;
    parts.push_back(text_part(std::move(*call)));
    parts.push_back(text_part(std::move(*answer)));
}

std::optional<std::string> workspace_of(const chat::AgentContext& context, const std::string& path) {
    if (!context.workspace_folders) return std::nullopt;
    for (const auto& folder : *context.workspace_folders)
        if (path.starts_with(folder)) return folder;
    return std::nullopt;
}

// An item is skipped when its text is empty or over the character limit; it is rendered when its
// estimate fits the budget, and one that does not ends its list.
enum class Fit { skip, fits, stop };

// A list's wrapper template and the template of its content.
struct Aggregation {
    Compiled wrapper;
    Compiled content;
    explicit operator bool() const { return wrapper && content; }
};

boost::asio::awaitable<Aggregation> load_aggregation(PromptRenderer renderer, std::string name) {
    Aggregation out;
    const auto wrapper_text = co_await renderer.load_snippet_template(name);
    out.wrapper = compiled(wrapper_text);
    const auto content_text = co_await renderer.load_snippet_template(name + "_content");
    out.content = compiled(content_text);
    co_return out;
}

// The parts written so far and the budget left for more.
struct MentionParts {
    std::vector<UserQueryPart>& parts;
    Budget& budget;
    std::size_t limit;

    bool spent() const { return budget.left <= 0; }
    Fit fit(const std::string& measured, std::int64_t& tokens) const {
        if (measured.empty() || !within_chars(measured, limit)) return Fit::skip;
        tokens = text_tokens(measured);
        return tokens <= budget.left ? Fit::fits : Fit::stop;
    }
    // The text rendered through the template when its measure fits; false when the list ends here.
    bool add(const std::string& measured, const Compiled& text, const bj::object& context) {
        std::int64_t t = 0;
        const Fit f = fit(measured, t);
        if (f == Fit::skip) return true;
        if (f == Fit::stop) return false;
        render_text_part(parts, text, context);
        budget.charge(t);
        return true;
    }
    void add_list(const Aggregation& templates, const std::vector<bj::object>& items, std::string_view list_name) {
        budget.charge(render_aggregated_part(parts, templates.wrapper, templates.content, items, list_name, budget.left, limit));
    }
};

void add_terminal_selections(MentionParts& w, const std::vector<context::TerminalSelection>& selections,
                             const Compiled& snippet) {
    for (const auto& selection : selections) {
        if (w.spent()) break;
        std::string content;
        for (std::size_t i = 0; i < selection.selection_lines.size(); ++i) {
            if (i) content += '\n';
            content += selection.selection_lines[i];
        }
        if (!w.add(content, snippet, snippet_context("Terminal", selection.start_line, selection.end_line, content))) break;
    }
}

void add_code_mentions(MentionParts& w, const std::vector<context::Variable>& mentions, const Compiled& snippet) {
    for (const auto& mention : mentions) {
        if (w.spent()) break;
        const context::CodeVariable* code = mention.code_chunk ? &*mention.code_chunk : nullptr;
        const context::TextVariable* text = mention.text ? &*mention.text : nullptr;
        if (!code && !text) continue;
        const std::string& path = code ? code->file_path : text->file_path;
        const std::string& content = code ? code->content : text->content;
        bj::object context = snippet_context(path, code ? code->start_line : text->start_line,
                                             code ? code->end_line : text->end_line, content);
        context["name"] = std::filesystem::path(path).filename().string();
        if (!w.add(content, snippet, context)) break;
    }
}

std::int64_t line_count(std::string_view text) {
    if (text.empty()) return 1;
    auto n = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

// The files the user mentioned: their text (the prepared excerpt when there is one) and, when the
// linters were asked, their errors, both measured against the budget.
void add_file_mentions(MentionParts& w, const std::vector<context::FileVariable>& files, const Compiled& snippet) {
    for (const auto& file : files) {
        if (w.spent()) break;
        const auto& text = file.processed_content ? file.processed_content : file.content;
        if (!text || text->empty()) continue;
        bj::object context = snippet_context(file.file_path, 1, line_count(*text), *text);
        context["name"] = std::filesystem::path(file.file_path).filename().string();
        std::string measured = *text;
        if (file.linter_error && !file.linter_error->empty()) {
            context["linter_error"] = *file.linter_error;
            measured += *file.linter_error;
        }
        if (!w.add(measured, snippet, context)) break;
    }
}

void add_browser_selections(MentionParts& w, const std::vector<context::BrowserCodeVariable>& selections,
                            const Compiled& browser) {
    for (const auto& selection : selections) {
        if (w.spent()) break;
        std::string measured = selection.outer_html;
        if (selection.source_code) measured += selection.source_code->content;
        bj::object context{{"tag_name", selection.tag_name}, {"outer_html", selection.outer_html}};
        if (const auto& code = selection.source_code) {
            context["file_path"] = code->file_path;
            context["start_line"] = std::to_string(code->start_line);
            context["end_line"] = std::to_string(code->end_line);
            context["content"] = code->content;
        }
        if (!w.add(measured, browser, context)) break;
    }
}

void add_log_messages(MentionParts& w, const std::vector<context::LogMessageVariable>& sources, const Compiled& logs) {
    for (const auto& source : sources) {
        if (w.spent()) break;
        std::string content, extra;
        for (std::size_t i = 0; i < source.messages.size(); ++i) {
            if (i) content += '\n';
            content += "[" + source.messages[i].level + "] " + source.messages[i].message;
        }
        if (source.extra) {
            bool first = true;
            for (const auto& [key, value] : *source.extra) {
                if (!first) extra += '\n';
                first = false;
                extra += key + ": " + value;
            }
        }
        if (!w.add(content + "\n" + extra, logs,
                   bj::object{{"source", source.source}, {"content", content}, {"extra_info", extra}}))
            break;
    }
}

void add_selected_snippets(MentionParts& w, const std::vector<context::CodeVariable>& snippets, const Compiled& snippet) {
    for (const auto& code : snippets) {
        if (w.spent()) break;
        if (!w.add(code.content, snippet, snippet_context(code.file_path, code.start_line, code.end_line, code.content)))
            break;
    }
}

std::vector<bj::object> web_reference_items(const std::vector<web_search::SearchReference>& references) {
    std::vector<bj::object> items;
    std::size_t index = 0;
    for (const auto& ref : references) {
        std::string snippets;
        for (std::size_t i = 0; i < ref.snippets.size(); ++i) snippets += (i ? "\n" : "") + ref.snippets[i];
        items.push_back(bj::object{
            {"index", ++index}, {"link", ref.link}, {"title", ref.title}, {"snippets", snippets}, {"content", ref.content}});
    }
    return items;
}

std::vector<bj::object> document_items(const std::vector<context::ExternalDocument>& documents) {
    std::vector<bj::object> items;
    std::size_t index = 0;
    for (const auto& doc : documents)
        items.push_back(
            bj::object{{"index", ++index}, {"tag", ""}, {"title", doc.title}, {"url", doc.url}, {"content", doc.content}});
    return items;
}

std::vector<bj::object> lint_error_items(const std::vector<context::Diagnostic>& problems) {
    std::vector<bj::object> items;
    for (const auto& problem : problems) {
        bj::object item;
        if (problem.uri) item["uri"] = *problem.uri;
        item["severity"] = diagnostic_severity_label(problem.severity);
        item["message"] = problem.message;
        item["start_line_number"] = std::to_string(problem.range.start_line_number);
        item["start_column"] = std::to_string(problem.range.start_column);
        item["end_line_number"] = std::to_string(problem.range.end_line_number);
        item["end_column"] = std::to_string(problem.range.end_column);
        items.push_back(std::move(item));
    }
    return items;
}

// The rules the user attached by name, those the lookup knows.
std::vector<bj::object> attached_rule_items(const std::vector<std::string>& names, const RuleLookup& rules) {
    std::vector<bj::object> items;
    std::size_t index = 0;
    for (const auto& name : names) {
        auto rule = rules(name);
        if (!rule) continue;
        bj::object item{{"index", ++index}, {"name", name}};
        if (rule->description) item["description"] = *rule->description;
        item["content"] = rule->content;
        items.push_back(std::move(item));
    }
    return items;
}

// The rule files changed since the last turn (name and kind of change), those the lookup knows.
std::vector<bj::object> updated_rule_items(const std::vector<context::TextPair>& changes, const RuleLookup& rules) {
    std::vector<bj::object> items;
    for (const auto& change : changes) {
        auto rule = rules(change.first);
        if (!rule) continue;
        items.push_back(bj::object{{"name", change.first},
                                   {"update_type", change.second},
                                   {"description", rule->description.value_or("")},
                                   {"content", rule->content}});
    }
    return items;
}

std::vector<bj::object> file_change_items(const context::FilesChangesContext& changes) {
    std::vector<bj::object> items;
    for (const auto& file : changes.update_files_summary)
        items.push_back(bj::object{{"status", "modified"},
                                   {"file_path_abs", file.file_path},
                                   {"file_content_snippet", file.content_snippet.value_or("(no diff available)")}});
    for (const auto& path : changes.delete_files_summary)
        items.push_back(bj::object{{"status", "deleted"}, {"file_path_abs", path}});
    return items;
}

// Where the session's recorded Read and LS calls are run again.
struct ReplayScope {
    ToolCallReplay& replay;
    const chat::AgentContext& agent;
    chat::SharedChatContextEntity chat;
    chat::SharedCustomModel model;
    std::uint8_t agent_role;
};

// The session's Read calls and then its LS calls, run again, each as a call and its result, while
// they fit; a Read's attached rules are recorded for the turn's message.
boost::asio::awaitable<void> add_replayed_calls(PromptRenderer renderer, MentionParts& w, ReplayScope scope) {
    const auto call_template_text = co_await renderer.load_snippet_template("context_code_mention_tool_calling_snippet");
    const Compiled call_template = compiled(call_template_text);
    const auto result_template_text =
        co_await renderer.load_snippet_template("context_code_mention_tool_calling_result_snippet");
    const Compiled result_template = compiled(result_template_text);
    if (!call_template || !result_template) co_return;
    auto calls = co_await scope.replay.recorded_calls(scope.chat);
    for (auto kind : {RecordedToolCall::Kind::read, RecordedToolCall::Kind::ls}) {
        for (const auto& call : calls) {
            if (call.kind != kind) continue;
            if (w.spent()) break;
            auto workspace = workspace_of(scope.agent, call.path);
            auto replayed = co_await scope.replay.replay(call, workspace, scope.chat, scope.model);
            if (replayed.text.empty()) continue;
            const std::int64_t t = text_tokens(replayed.text);
            if (t > w.budget.left) break;
            const bool is_read = kind == RecordedToolCall::Kind::read;
            if (is_read && !replayed.attached_rules.empty() && scope.agent.chat_session_id) {
                std::string message_id = scope.chat ? scope.chat->reply_to_message_id() : std::string();
                std::string session_id = *scope.agent.chat_session_id;
                std::string run_id = scope.agent.agent_run_id.value_or("");
                co_await scope.replay.record_attached_rules(std::move(message_id), std::move(session_id),
                                                            std::move(run_id), scope.agent_role & 1,
                                                            replayed.attached_rules);
            }
            const std::string params =
                std::string("{\"") + (is_read ? "file_path" : "path") + "\": \"" + call.path + "\"}";
            render_tool_call_pair(w.parts, call_template, result_template, is_read ? "Read" : "LS", params,
                                  std::move(replayed.text), w.limit);
            w.budget.charge(t);
        }
    }
}

}  // namespace

boost::asio::awaitable<RenderedMentions> PromptRenderer::render_code_mentions(std::optional<std::int32_t> budget,
                                                                              std::shared_ptr<const PromptEntity> entity,
                                                                              bool is_first) const {
    RenderedMentions out;
    Budget b{budget.value_or(unlimited_budget)};
    static const context::Context empty_context;
    const context::Context& ctx = entity->render_context ? *entity->render_context : empty_context;
    out.parts.reserve(ctx.terminal_selections.size() + ctx.hash_codes.size() + ctx.hash_files.size() +
                      ctx.selected_code_snippets.size() + 16);
    MentionParts w{out.parts, b, snippet_max_};
    auto done = [&] {
        out.charged = b.charged;
        return out;
    };

    const auto snippet_text = co_await load_snippet_template("context_code_mention_snippet");
    const Compiled snippet = compiled(snippet_text);
    add_terminal_selections(w, ctx.terminal_selections, snippet);
    add_code_mentions(w, ctx.hash_codes, snippet);
    add_file_mentions(w, ctx.hash_files, snippet);
    if (w.spent()) co_return done();
    if (ctx.hash_code_browser_selections) {
        const auto browser_text = co_await load_snippet_template("context_code_mention_browser_selection_snippet");
        add_browser_selections(w, *ctx.hash_code_browser_selections, compiled(browser_text));
        if (w.spent()) co_return done();
    }
    if (ctx.hash_log_messages) {
        const auto logs_text = co_await load_snippet_template("context_code_mention_log_message_snippet");
        add_log_messages(w, *ctx.hash_log_messages, compiled(logs_text));
        if (w.spent()) co_return done();
    }
    if (ctx.search_reference_data && !ctx.search_reference_data->references.empty()) {
        const auto webs = co_await load_aggregation(*this, "context_code_mention_webs");
        if (webs) w.add_list(webs, web_reference_items(ctx.search_reference_data->references), "web_references");
        if (w.spent()) co_return done();
    }
    if (!ctx.document_contexts.empty()) {
        const auto documents = co_await load_aggregation(*this, "context_code_mention_documents");
        if (documents) w.add_list(documents, document_items(ctx.document_contexts), "documents");
        if (w.spent()) co_return done();
    }
    if (ctx.lint_errors && !ctx.lint_errors->empty()) {
        const auto problems = co_await load_aggregation(*this, "context_code_mention_problems_and_linter_errors");
        if (problems) w.add_list(problems, lint_error_items(*ctx.lint_errors), "lint_errors");
        if (w.spent()) co_return done();
    }
    add_selected_snippets(w, ctx.selected_code_snippets, snippet);
    if (w.spent()) co_return done();
    // The builder's set ends here when it cannot show recorded calls.
    if (process_ == PromptProcess::vond_builder) {
        const auto call_text = co_await load_snippet_template("context_code_mention_tool_calling_snippet");
        const auto result_text = co_await load_snippet_template("context_code_mention_tool_calling_result_snippet");
        if (!call_text || !result_text) co_return done();
    }
    if (ctx.hash_rule_file_paths || ctx.updated_rule_files) {
        const auto rules = co_await load_aggregation(*this, "context_code_mention_custom_rules");
        if (ctx.hash_rule_file_paths && services_.rules)
            w.add_list(rules, attached_rule_items(*ctx.hash_rule_file_paths, services_.rules), "rules");
        if (ctx.updated_rule_files && !is_first && services_.rules)
            w.add_list(rules, updated_rule_items(*ctx.updated_rule_files, services_.rules), "rules");
        if (w.spent()) co_return done();
    }
    if (const auto& changes = ctx.file_changes_context) {
        CORVO_LOG_INFO("[render_code_mentions] Rendering file changes: {} modified, {} deleted",
                       changes->update_files_summary.size(), changes->delete_files_summary.size());
        const auto templates = co_await load_aggregation(*this, "context_code_mention_file_changes");
        if (!templates) CORVO_LOG_WARN("[render_code_mentions] Missing file changes aggregation templates");
        else w.add_list(templates, file_change_items(*changes), "file_changes");
        if (w.spent()) co_return done();
    }
    if (services_.replay && !w.spent()) {
        ReplayScope scope{*services_.replay, *agent_context_, chat_context_, model_, agent_role_};
        auto replaying = add_replayed_calls(*this, w, std::move(scope));
        co_await std::move(replaying);
    }
    co_return done();
}

}  // namespace corvo::agent_process_v3
