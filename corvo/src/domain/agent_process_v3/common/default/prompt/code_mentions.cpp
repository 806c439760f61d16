// The context items of a main agent's user message: terminal selections, code mentions, browser
// selections, logs, web references, documents, problems, selected snippets, rules, file changes
// and the re-run Read and LS calls, each through its snippet template, within the token budget.
// Items over the character limit are dropped whole; an item over the remaining budget ends its list.

#include "domain/agent_process_v3/common/default/prompt/prompt_renderer.hpp"
#include "domain/agent_process_v3/common/utils/prompt_helpers.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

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

}  // namespace

boost::asio::awaitable<RenderedMentions> PromptRenderer::render_code_mentions(std::optional<std::int32_t> budget,
                                                                              std::shared_ptr<const PromptEntity> entity,
                                                                              bool is_first) const {
    RenderedMentions out;
    auto& parts = out.parts;
    Budget b{budget.value_or(unlimited_budget)};
    const std::size_t limit = snippet_max_;
    static const context::Context empty_context;
    const context::Context& ctx = entity->render_context ? *entity->render_context : empty_context;
    parts.reserve(ctx.terminal_selections.size() + ctx.hash_codes.size() + ctx.selected_code_snippets.size() + 16);

    // An item fits when its limited text is not empty; it is rendered when its estimate fits.
    enum class Fit { skip, fits, stop };
    auto fit = [&](const std::string& measured, std::int64_t& tokens) {
        if (measured.empty() || !within_chars(measured, limit)) return Fit::skip;
        tokens = text_tokens(measured);
        return tokens <= b.left ? Fit::fits : Fit::stop;
    };
    auto done = [&] {
        out.charged = b.charged;
        return out;
    };

    const auto snippet_text = co_await load_snippet_template("context_code_mention_snippet");
    const Compiled snippet = compiled(snippet_text);

    for (const auto& selection : ctx.terminal_selections) {
        if (b.left <= 0) break;
        std::string content;
        for (std::size_t i = 0; i < selection.selection_lines.size(); ++i) {
            if (i) content += '\n';
            content += selection.selection_lines[i];
        }
        std::int64_t t = 0;
        const Fit f = fit(content, t);
        if (f == Fit::skip) continue;
        if (f == Fit::stop) break;
        render_text_part(parts, snippet,
                         snippet_context("Terminal", selection.start_line, selection.end_line, content));
        b.charge(t);
    }

    for (const auto& mention : ctx.hash_codes) {
        if (b.left <= 0) break;
        const context::CodeVariable* code = mention.code_chunk ? &*mention.code_chunk : nullptr;
        const context::TextVariable* text = mention.text ? &*mention.text : nullptr;
        if (!code && !text) continue;
        const std::string& path = code ? code->file_path : text->file_path;
        const std::string& content = code ? code->content : text->content;
        if (content.empty() || !within_chars(content, limit)) continue;
        std::int64_t t = text_tokens(content);
        if (t > b.left) break;
        bj::object context = snippet_context(path, code ? code->start_line : text->start_line,
                                             code ? code->end_line : text->end_line, content);
        context["name"] = std::filesystem::path(path).filename().string();
        render_text_part(parts, snippet, context);
        b.charge(t);
    }
    if (b.left <= 0) co_return done();

    if (ctx.hash_code_browser_selections) {
        const auto browser_text = co_await load_snippet_template("context_code_mention_browser_selection_snippet");
        const Compiled browser = compiled(browser_text);
        for (const auto& selection : *ctx.hash_code_browser_selections) {
            if (b.left <= 0) break;
            std::string measured = selection.outer_html;
            if (selection.source_code) measured += selection.source_code->content;
            std::int64_t t = 0;
            const Fit f = fit(measured, t);
            if (f == Fit::skip) continue;
            if (f == Fit::stop) break;
            bj::object context{{"tag_name", selection.tag_name}, {"outer_html", selection.outer_html}};
            if (const auto& code = selection.source_code) {
                context["file_path"] = code->file_path;
                context["start_line"] = std::to_string(code->start_line);
                context["end_line"] = std::to_string(code->end_line);
                context["content"] = code->content;
            }
            render_text_part(parts, browser, context);
            b.charge(t);
        }
        if (b.left <= 0) co_return done();
    }

    if (ctx.hash_log_messages) {
        const auto logs_text = co_await load_snippet_template("context_code_mention_log_message_snippet");
        const Compiled logs = compiled(logs_text);
        for (const auto& source : *ctx.hash_log_messages) {
            if (b.left <= 0) break;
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
            std::int64_t t = 0;
            const Fit f = fit(content + "\n" + extra, t);
            if (f == Fit::skip) continue;
            if (f == Fit::stop) break;
            render_text_part(parts, logs, bj::object{{"source", source.source}, {"content", content}, {"extra_info", extra}});
            b.charge(t);
        }
        if (b.left <= 0) co_return done();
    }

    if (ctx.search_reference_data && !ctx.search_reference_data->references.empty()) {
        const auto wrapper_text = co_await load_snippet_template("context_code_mention_webs");
        const Compiled wrapper = compiled(wrapper_text);
        const auto content_text = co_await load_snippet_template("context_code_mention_webs_content");
        const Compiled content = compiled(content_text);
        if (wrapper && content) {
            std::vector<bj::object> items;
            std::size_t index = 0;
            for (const auto& ref : ctx.search_reference_data->references) {
                std::string snippets;
                for (std::size_t i = 0; i < ref.snippets.size(); ++i) snippets += (i ? "\n" : "") + ref.snippets[i];
                items.push_back(bj::object{{"index", ++index},
                                           {"link", ref.link},
                                           {"title", ref.title},
                                           {"snippets", snippets},
                                           {"content", ref.content}});
            }
            b.charge(render_aggregated_part(parts, wrapper, content, items, "web_references", b.left, limit));
        }
        if (b.left <= 0) co_return done();
    }

    if (!ctx.document_contexts.empty()) {
        const auto wrapper_text = co_await load_snippet_template("context_code_mention_documents");
        const Compiled wrapper = compiled(wrapper_text);
        const auto content_text = co_await load_snippet_template("context_code_mention_documents_content");
        const Compiled content = compiled(content_text);
        if (wrapper && content) {
            std::vector<bj::object> items;
            std::size_t index = 0;
            for (const auto& doc : ctx.document_contexts)
                items.push_back(bj::object{
                    {"index", ++index}, {"tag", ""}, {"title", doc.title}, {"url", doc.url}, {"content", doc.content}});
            b.charge(render_aggregated_part(parts, wrapper, content, items, "documents", b.left, limit));
        }
        if (b.left <= 0) co_return done();
    }

    if (ctx.lint_errors && !ctx.lint_errors->empty()) {
        const auto wrapper_text = co_await load_snippet_template("context_code_mention_problems_and_linter_errors");
        const Compiled wrapper = compiled(wrapper_text);
        const auto content_text = co_await load_snippet_template("context_code_mention_problems_and_linter_errors_content");
        const Compiled content = compiled(content_text);
        if (wrapper && content) {
            std::vector<bj::object> items;
            for (const auto& problem : *ctx.lint_errors) {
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
            b.charge(render_aggregated_part(parts, wrapper, content, items, "lint_errors", b.left, limit));
        }
        if (b.left <= 0) co_return done();
    }

    for (const auto& code : ctx.selected_code_snippets) {
        if (b.left <= 0) break;
        std::int64_t t = 0;
        const Fit f = fit(code.content, t);
        if (f == Fit::skip) continue;
        if (f == Fit::stop) break;
        render_text_part(parts, snippet, snippet_context(code.file_path, code.start_line, code.end_line, code.content));
        b.charge(t);
    }
    if (b.left <= 0) co_return done();
    // The builder's set ends here when it cannot show recorded calls.
    if (process_ == PromptProcess::vond_builder) {
        const auto call_text = co_await load_snippet_template("context_code_mention_tool_calling_snippet");
        const auto result_text = co_await load_snippet_template("context_code_mention_tool_calling_result_snippet");
        if (!call_text || !result_text) co_return done();
    }

    if (ctx.hash_rule_file_paths || ctx.updated_rule_files) {
        const auto wrapper_text = co_await load_snippet_template("context_code_mention_custom_rules");
        const Compiled wrapper = compiled(wrapper_text);
        const auto content_text = co_await load_snippet_template("context_code_mention_custom_rules_content");
        const Compiled content = compiled(content_text);
        if (ctx.hash_rule_file_paths && services_.rules) {
            std::vector<bj::object> items;
            std::size_t index = 0;
            for (const auto& name : *ctx.hash_rule_file_paths) {
                auto rule = services_.rules(name);
                if (!rule) continue;
                bj::object item{{"index", ++index}, {"name", name}};
                if (rule->description) item["description"] = *rule->description;
                item["content"] = rule->content;
                items.push_back(std::move(item));
            }
            b.charge(render_aggregated_part(parts, wrapper, content, items, "rules", b.left, limit));
        }
        if (ctx.updated_rule_files && !is_first && services_.rules) {
            std::vector<bj::object> items;
            for (const auto& change : *ctx.updated_rule_files) {
                auto rule = services_.rules(change.first);
                if (!rule) continue;
                items.push_back(bj::object{{"name", change.first},
                                           {"update_type", change.second},
                                           {"description", rule->description.value_or("")},
                                           {"content", rule->content}});
            }
            b.charge(render_aggregated_part(parts, wrapper, content, items, "rules", b.left, limit));
        }
        if (b.left <= 0) co_return done();
    }

    if (const auto& changes = ctx.file_changes_context) {
        CORVO_LOG_INFO("[render_code_mentions] Rendering file changes: {} modified, {} deleted",
                       changes->update_files_summary.size(), changes->delete_files_summary.size());
        const auto wrapper_text = co_await load_snippet_template("context_code_mention_file_changes");
        const Compiled wrapper = compiled(wrapper_text);
        const auto content_text = co_await load_snippet_template("context_code_mention_file_changes_content");
        const Compiled content = compiled(content_text);
        if (!wrapper || !content) {
            CORVO_LOG_WARN("[render_code_mentions] Missing file changes aggregation templates");
        } else {
            std::vector<bj::object> items;
            for (const auto& file : changes->update_files_summary)
                items.push_back(bj::object{{"status", "modified"},
                                           {"file_path_abs", file.file_path},
                                           {"file_content_snippet", file.content_snippet.value_or("(no diff available)")}});
            for (const auto& path : changes->delete_files_summary)
                items.push_back(bj::object{{"status", "deleted"}, {"file_path_abs", path}});
            b.charge(render_aggregated_part(parts, wrapper, content, items, "file_changes", b.left, limit));
        }
        if (b.left <= 0) co_return done();
    }

    if (services_.replay && b.left > 0) {
        const auto call_template_text = co_await load_snippet_template("context_code_mention_tool_calling_snippet");
        const Compiled call_template = compiled(call_template_text);
        const auto result_template_text = co_await load_snippet_template("context_code_mention_tool_calling_result_snippet");
        const Compiled result_template = compiled(result_template_text);
        if (call_template && result_template) {
            auto calls = co_await services_.replay->recorded_calls(chat_context_);
            for (auto kind : {RecordedToolCall::Kind::read, RecordedToolCall::Kind::ls}) {
                for (const auto& call : calls) {
                    if (call.kind != kind) continue;
                    if (b.left <= 0) break;
                    auto workspace = workspace_of(*agent_context_, call.path);
                    auto replayed = co_await services_.replay->replay(call, workspace, chat_context_, model_);
                    if (replayed.text.empty()) continue;
                    const std::int64_t t = text_tokens(replayed.text);
                    if (t > b.left) break;
                    const bool is_read = kind == RecordedToolCall::Kind::read;
                    if (is_read && !replayed.attached_rules.empty() && agent_context_->chat_session_id) {
                        std::string message_id = chat_context_ ? chat_context_->reply_to_message_id() : std::string();
                        std::string session_id = *agent_context_->chat_session_id;
                        std::string run_id = agent_context_->agent_run_id.value_or("");
                        co_await services_.replay->record_attached_rules(std::move(message_id), std::move(session_id),
                                                                          std::move(run_id), agent_role_ & 1,
                                                                          replayed.attached_rules);
                    }
                    const std::string params = std::string("{\"") + (is_read ? "file_path" : "path") + "\": \"" +
                                               call.path + "\"}";
                    render_tool_call_pair(parts, call_template, result_template, is_read ? "Read" : "LS", params,
                                          std::move(replayed.text), limit);
                    b.charge(t);
                }
            }
        }
    }
    co_return done();
}

}  // namespace corvo::agent_process_v3
