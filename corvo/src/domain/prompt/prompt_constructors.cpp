/*
 * Builds the node subtrees of a user turn: the context message, the rules, the typed text and the
 * mentioned files, code, logs, diagnostics and terminal lines. Building only lays down nodes with
 * templates, priorities and hooks; text appears once render_prompt_tree walks the finished tree
 * against a token limit, as render_current_turn does. Lower priorities are given up first. Hooks
 * fire for rendered nodes, where they raise the has_... flags on the enclosing template and fill
 * the renderer's shared trace under its mutex. History turns are built with a null record, so they
 * leave the trace alone.
 */
#include "domain/prompt/agent_render.hpp"

#include "domain/prompt/line_nodes.hpp"
#include "domain/prompt/prompt_text_helpers.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

namespace corvo::prompt {

namespace {

using Vars = std::map<std::string, std::string>;
using P = PromptTemplatePart;

std::string b(bool v) { return v ? "true" : "false"; }

// The fallback serves only an absent name; a variable that is present but empty comes back empty.
std::string variable_or(const Vars& vars, const std::string& name, std::string fallback) {
    auto it = vars.find(name);
    return it == vars.end() ? std::move(fallback) : it->second;
}
// Just the exact text "true" counts, so an absent variable, "True" and "1" all read as false.
bool variable_true(const Vars& vars, const std::string& name) { return variable_or(vars, name, "") == "true"; }

// Sets a flag variable of a template node once something under it is rendered.
HookPtr flag_hook(const std::shared_ptr<TemplateNode>& target, std::string flag) {
    // The hook is stored on a node below the target. A shared pointer here would close a cycle
    // from target to child to hook and back, and the tree would never be freed.
    std::weak_ptr<TemplateNode> weak = target;
    return make_hook([weak, flag = std::move(flag)](const NodeRenderOutput&) {
        if (auto node = weak.lock()) node->set_variable(flag, "true");
    });
}

// The number of lines of a text (at least 1).
std::int32_t line_count(std::string_view text) {
    auto n = split_lines(text).size();
    return static_cast<std::int32_t>(std::clamp<std::size_t>(n, 1, std::numeric_limits<std::int32_t>::max()));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first `limit` characters of a text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    // Stops at the lead byte of the character after the limit, so the last kept character keeps
    // all its bytes: "aéb" with limit 2 gives the three bytes of "aé".
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == limit) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// The character cap of a truncation setting.
std::size_t character_cap(std::optional<model::TruncationType> type, std::optional<std::int32_t> size,
                          std::size_t length) {
    // `length` matters only to Drop; the other settings ignore it. Without a setting the default
    // limit applies.
    if (!type) return default_char_limit;
    switch (*type) {
        case model::TruncationType::Truncate:
            // A missing size, or one below 1, falls back to the default rather than cutting
            // everything.
            return size && *size >= 1 ? static_cast<std::size_t>(*size) : default_char_limit;
        // Drop is all or nothing: 99999 characters still get the default limit, 100000 get a cap
        // of 0, which leaves a truncation marker in place of the text.
        case model::TruncationType::Drop: return length >= 100000 ? 0 : default_char_limit;
        case model::TruncationType::Disable: return default_char_limit;
    }
    return default_char_limit;
}

// Takes lines that are already cut, so a caller can combine its own line limit with its own
// priority rule; add_line_nodes fixes both. priority_of gets the zero-based index.
void add_lines(const NodePtr& parent, const std::vector<std::string>& lines, auto priority_of) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        new_text_node(lines[i], "__line-" + std::to_string(i), priority_of(i), parent);
}

// Item 0 gets -10, item 1 gets -20 and so on, so earlier mentions outlast later ones. When
// switched off, every item gets 0 and position no longer matters.
std::int32_t mention_priority(bool on, std::size_t i) {
    return on ? static_cast<std::int32_t>(-10 * static_cast<std::int64_t>(i + 1)) : 0;
}

// Appends the item to the shared list when its node is rendered, so items lost to the budget never
// enter it. The hook holds its own copy, because it runs after the constructing call is over.
template <class T>
HookPtr record_item_hook(std::shared_ptr<std::vector<T>> collection, T item) {
    return make_hook([collection, item = std::move(item)](const NodeRenderOutput&) { collection->push_back(item); });
}

// Writes the collected list to one trace field. The list is read when this hook runs, so it is
// complete only if the hooks of the items below have run by then. A null record, as for history,
// makes it do nothing.
template <class T, class Field>
HookPtr record_list_hook(std::shared_ptr<std::vector<T>> collection, std::shared_ptr<RenderRecord> record,
                         Field field) {
    return make_hook([collection, record, field](const NodeRenderOutput&) {
        if (!record) return;
        std::lock_guard lock(record->mutex);
        if (record->trace) (*record->trace).*field = *collection;
    });
}

}  // namespace

// Brings the different kinds of variable to one shape. The first member that is set wins, in the
// order tested here, so an item with both a code chunk and a file is shown as the chunk. With none
// set the content stays empty, which the callers take as a sign to skip the item.
ReducedSnippet reduce_workspace_item(const context::Variable& item) {
    ReducedSnippet s;
    if (item.code_chunk) return {item.code_chunk->file_path, item.code_chunk->content, item.code_chunk->start_line,
                                 item.code_chunk->end_line};
    if (item.text) return {item.text->file_path, item.text->content, item.text->start_line, item.text->end_line};
    if (item.folder) {
        // Trailing slashes are removed before one is added back, so "src", "src/" and "src//" all
        // give "Folder src/", and "/" gives "Folder /".
        std::string path = item.folder->file_path;
        while (!path.empty() && path.back() == '/') path.pop_back();
        return {"Folder " + path + "/", item.folder->folder_tree, 0, 0, true};
    }
    if (item.file) {
        std::string content = item.file->content.value_or("");
        // A whole file has no range of its own, so it runs from 1 to its line count. The count
        // must be taken before the content is moved away below.
        auto end = line_count(content);
        return {item.file->file_path, std::move(content), 1, end};
    }
    if (item.file_top_level)
        return {item.file_top_level->file_path, item.file_top_level->content, item.file_top_level->start_line,
                item.file_top_level->end_line};
    if (item.class_) return {item.class_->file_path, item.class_->content, item.class_->start_line, item.class_->end_line};
    if (item.class_top_level)
        return {item.class_top_level->file_path, item.class_top_level->content, item.class_top_level->start_line,
                item.class_top_level->end_line};
    if (item.method) return {item.method->file_path, item.method->content, item.method->start_line, item.method->end_line};
    if (item.embedding_chunk)
        return {item.embedding_chunk->file_path, item.embedding_chunk->content, item.embedding_chunk->start_line,
                item.embedding_chunk->end_line};
    return s;
}

// Hangs one user message with up to five sections under the parent: current file, documents,
// workspace items, file changes and web results. A null node is a success meaning that the option
// is switched off. The has_... flags of the root template are not set here but by hooks, so a
// section that the budget removes entirely does not leave its flag behind.
std::expected<NodePtr, std::string> construct_relevant_context(const AgentRenderer& renderer, const NodePtr& parent,
                                                               const RelevantContextInput& input, bool is_history,
                                                               bool is_in_plan_v2) {
    const std::string& language = input.language;
    const auto& options = renderer.config().options;
    if (options && !options->relevant_contexts) return nullptr;
    const auto& t = renderer.templates();
    // A null record turns the trace writes of the hooks below into no-ops for history.
    const auto& record = is_history ? std::shared_ptr<RenderRecord>() : renderer.record();
    const auto& extra = renderer.config().extra_config;

    auto message = new_message_node(PromptRole::User, "relevant_contexts", parent);
    auto root = new_template_node({{"is_in_plan_v2", b(is_in_plan_v2)}}, t.text(P::RelevantContext),
                                  "relevant_contexts", message);

    if (input.current_file) {
        const auto& file = *input.current_file;
        auto copy = file;
        std::weak_ptr<TemplateNode> weak = root;
        // One hook does both jobs, recording the file and raising has_current_file. It captures a
        // copy of the file, since `input` is only borrowed for this call, and a weak pointer to
        // root, since root owns this slot.
        auto slot = new_group_node("current_file_content", root, make_hook([weak, record, copy](const NodeRenderOutput&) {
                                       if (record) {
                                           std::lock_guard lock(record->mutex);
                                           if (record->trace) record->trace->current_file = copy;
                                       }
                                       if (auto node = weak.lock()) node->set_variable("has_current_file", "true");
                                   }));
        auto lines = split_lines(file.content);
        // In this mode the file's content stays out of the prompt: the template gets the path and,
        // for a cursor line of at least 1, its number and text.
        if (is_in_plan_v2) {
            Vars v{{"file_path", file.file_path}, {"is_in_plan_v2", "true"}};
            if (file.cursor_line >= 1) {
                v["cursor_line"] = std::to_string(file.cursor_line);
                if (static_cast<std::size_t>(file.cursor_line) <= lines.size()) {
                    std::string_view line = lines[file.cursor_line - 1];
                    auto length = char_count(line);
                    std::size_t cap = extra ? character_cap(extra->v2_max_current_line_truncation_type,
                                                            extra->v2_max_current_line_truncation_size, length)
                                            : default_char_limit;
                    // Length and cap are both in characters here: a line of 130 with a cap of 100
                    // keeps its first 100 and ends in "...(30 chars are truncated)".
                    if (length > cap)
                        v["cursor_line_content"] = std::string(first_chars(line, cap)) + "...(" +
                                                   std::to_string(length - cap) + " chars are truncated)";
                    else
                        v["cursor_line_content"] = std::string(line);
                }
            }
            new_template_node(std::move(v), t.text(P::RelevantContextCurrentFile), "current_file_template", slot);
        } else {
            Vars v{{"file_path", file.file_path}, {"is_in_plan_v2", "false"}, {"language", language}};
            auto tmpl = new_template_node(std::move(v), t.text(P::RelevantContextCurrentFile), "current_file_template", slot);
            auto content = new_group_node("content", tmpl);
            std::int64_t focus = 1;
            if (file.select_range.start_line >= 1)
                focus = (static_cast<std::int64_t>(file.select_range.start_line) + file.select_range.end_line) / 2;
            else if (file.visible_range.start_line >= 1)
                focus = (static_cast<std::int64_t>(file.visible_range.start_line) + file.visible_range.end_line) / 2;
            else if (file.cursor_line >= 2)
                focus = file.cursor_line;
            add_lines(content, cut_lines(file.content, std::nullopt), [focus](std::size_t i) {
                std::int64_t distance = std::llabs(static_cast<std::int64_t>(i) + 1 - focus);
                // The bound keeps -1 - distance within 32 bits.
                distance = std::min<std::int64_t>(distance, std::numeric_limits<std::int32_t>::max() - 1);
                return static_cast<std::int32_t>(-1 - distance);
            });
        }
    }

    // Three hook levels work together here: the slot raises the flag on root, each item adds its
    // document to `collected`, and the template between them writes that list to the trace.
    if (!input.document_contexts.empty()) {
        auto slot = new_group_node("document_contexts_content", root, flag_hook(root, "has_document_contexts"));
        auto collected = std::make_shared<std::vector<context::ExternalDocument>>();
        auto tmpl = new_template_node({}, t.text(P::RelevantContextDocuments), "document_contexts_content", slot,
                                      record_list_hook(collected, record, &RenderTrace::documents));
        auto content = new_group_node("content", tmpl);
        for (std::size_t i = 0; i < input.document_contexts.size(); ++i) {
            const auto& doc = input.document_contexts[i];
            auto name = "document-contexts-" + std::to_string(i);
            // Documents count from the front: the first gets -10, the second -20, so the last one
            // goes first. Workspace items and web results below are ranked the other way round.
            auto item = new_scope_node(std::nullopt, mention_priority(true, i), name, content,
                                       record_item_hook(collected, doc));
            auto dt = new_template_node({{"name", doc.title}, {"title", doc.title}, {"url", doc.url}, {"content", doc.content}},
                                        t.text(P::DocumentSnippet), name, item);
            add_line_nodes(new_group_node("content", dt), doc.content);
        }
    }

    if (!input.workspace_contexts.empty()) {
        auto slot = new_group_node("workspace_contexts_content", root, flag_hook(root, "has_workspace_contexts"));
        auto collected = std::make_shared<std::vector<context::Variable>>();
        auto tmpl = new_template_node({}, t.text(P::RelevantContextWorkspace), "workspace_contexts_content", slot,
                                      record_list_hook(collected, record, &RenderTrace::workspace_contexts));
        auto content = new_group_node("content", tmpl);
        std::set<std::string> seen;
        const auto n = static_cast<std::int64_t>(input.workspace_contexts.size());
        for (std::size_t i = 0; i < input.workspace_contexts.size(); ++i) {
            const auto& raw = input.workspace_contexts[i];
            auto s = reduce_workspace_item(raw);
            if (s.content.empty()) continue;
            auto name = "workspace-contexts-" + std::to_string(i);
            // The last item ranks highest: of four, the first gets -40 and the last -10. Skipped
            // items still count in n, so the remaining ones keep the priority of their position.
            auto item = new_scope_node(std::nullopt, static_cast<std::int32_t>(10 * (static_cast<std::int64_t>(i) - n)),
                                       name, content, record_item_hook(collected, raw));
            auto wt = new_template_node({{"file_path", s.path},
                                         {"start_line", std::to_string(s.start_line)},
                                         {"end_line", std::to_string(s.end_line)}},
                                        t.text(P::Snippet), name, item);
            auto lines_slot = new_group_node("content", wt);
            // A folder's tree has no line range to compare and is not held to the 200-line limit
            // below; only the default character limit cuts it.
            if (s.folder) {
                add_line_nodes(lines_slot, s.content);
                continue;
            }
            auto key = s.path + ":" + std::to_string(s.start_line) + "_" + std::to_string(s.end_line);
            if (!seen.insert(key).second) continue;
            add_lines(lines_slot, cut_lines(s.content, 200), line_priority);
        }
    }

    // Both the pointer and what it points to may be empty, so both are tested before the summaries
    // are read. The section belongs to the current turn only and needs at least one deleted or
    // updated file.
    const auto* changes = input.files_changes;
    if (!is_history && changes && *changes &&
        (!(*changes)->delete_files_summary.empty() || !(*changes)->update_files_summary.empty())) {
        // The environment variable can switch the section on but not off: any value other than
        // "true" leaves the choice to the extra configuration, where an absent setting means off.
        bool enabled = base::read_env_var(base::env::enable_file_changes) == "true";
        if (!enabled && extra) enabled = extra->v2_interaction_flow_enable_file_diff.value_or(false);
        if (enabled) {
            const auto& fc = **changes;
            auto tmpl = new_template_node({{"has_deleted_files", b(!fc.delete_files_summary.empty())},
                                           {"has_modified_files", b(!fc.update_files_summary.empty())}},
                                          t.text(P::UserFilesChanges), "files_changes_content", root);
            // This section has no slot group around it, so its own template node carries the hook
            // that raises the flag on root.
            tmpl->set_hook(flag_hook(root, "has_files_changes"));
            if (!fc.delete_files_summary.empty()) {
                std::string joined;
                for (std::size_t i = 0; i < fc.delete_files_summary.size(); ++i)
                    joined += (i ? "\n" : "") + fc.delete_files_summary[i];
                // The deleted paths share one text node without a priority of its own, unlike the
                // modified files, which are split into lines.
                new_text_node(joined, "deleted_files", std::nullopt, tmpl);
            }
            auto modified = new_group_node("modified_files", tmpl);
            for (std::size_t i = 0; i < fc.update_files_summary.size(); ++i) {
                auto text = fc.update_files_summary[i].content_snippet.value_or("");
                auto name = "modified_file_changes_" + std::to_string(i);
                auto mt = new_template_node({{"content", text}}, t.text(P::ModifiedFileChanges), name, modified);
                // The first 30 lines of a change stay at 0 instead of the usual three. Then the
                // normal scheme resumes without a smooth step: index 29 has 0, index 30 has -280
                // and index 31 has -290.
                add_lines(new_group_node("content", mt), cut_lines(text, std::nullopt),
                          [](std::size_t j) { return j < 30 ? 0 : static_cast<std::int32_t>(20 - 10 * static_cast<std::int64_t>(j)); });
            }
        }
    }

    bool has_web = input.web_references && !input.web_references->empty();
    CORVO_LOG_INFO("construct_relevant_context: has_web_search_contents: {}", has_web);
    if (has_web) {
        const auto& refs = *input.web_references;
        auto slot = new_group_node("web_search_contents", root, flag_hook(root, "has_web_search_contents"));
        auto collected = std::make_shared<std::vector<web_search::SearchReference>>();
        auto tmpl = new_template_node({}, t.text(P::RelevantWebSearchContents), "web_search_contents", slot,
                                      record_list_hook(collected, record, &RenderTrace::web_references));
        auto content = new_group_node("content", tmpl);
        const auto n = static_cast<std::int64_t>(refs.size());
        for (std::size_t i = 0; i < refs.size(); ++i) {
            const auto& ref = refs[i];
            // A reference with neither content nor snippets is left out, but the numbering does
            // not close up: "index" and the priority come from the position in the full list, so
            // the reference at 2 stays 2 when 1 is skipped.
            if (ref.content.empty() && ref.snippets.empty()) continue;
            std::string snippets;
            for (std::size_t j = 0; j < ref.snippets.size(); ++j) snippets += (j ? "\n" : "") + ref.snippets[j];
            // As with workspace items, the last reference ranks highest, at -10.
            auto item = new_scope_node(std::nullopt, static_cast<std::int32_t>(10 * (static_cast<std::int64_t>(i) - n)),
                                       "web-reference-" + std::to_string(i), content, record_item_hook(collected, ref));
            auto rt = new_template_node({{"url", ref.link},
                                         {"title", ref.title},
                                         {"snippets", snippets},
                                         {"content", ref.content},
                                         {"index", std::to_string(i)}},
                                        t.text(P::WebReference), "reference-" + std::to_string(i), item);
            add_line_nodes(new_group_node("content", rt), ref.content);
        }
    }
    // The message is returned even when no section was added to it.
    return message;
}

// Hangs the rules template under the parent. Variables are picked one by one, so a new one that
// the template should see has to be added here as well. With the rules option off nothing is
// added, and that still counts as success.
std::expected<void, std::string> render_side_chat_rules(const AgentRenderer& renderer, const Vars& variables,
                                                        const NodePtr& parent) {
    const auto& options = renderer.config().options;
    if (options && !options->rules) return {};
    Vars v;
    v["workspace_path"] = variable_or(variables, "workspace_path", "");
    v["locale"] = language_name_for_locale(variable_or(variables, "locale", ""), "English");
    v["language_settings"] = language_name_for_locale(variable_or(variables, "language_settings", ""), "English");
    v["finish_tool_name"] = variable_or(variables, "finish_tool_name", "finish");
    v["agent_type"] = variable_or(variables, "agent_type", "builder");
    // These three have no default: when the caller leaves one out, the template does not get it at
    // all, which differs from getting "false".
    for (const char* name : {"is_in_chat_mode", "is_auto_mode", "native_function_call"})
        if (auto it = variables.find(name); it != variables.end()) v[name] = it->second;
    v["toolcall_signal"] = variable_or(variables, "toolcall_signal", "[@@toolcall@@]");
    v["response_signal"] = variable_or(variables, "response_signal", "[@@response@@]");
    v["language_priority"] = variable_or(variables, "language_priority", "");
    v["rules"] = variable_or(variables, "rules", "");
    new_template_node(std::move(v), renderer.templates().text(P::SideChatRules), "rules", parent);
    return {};
}

std::string lint_error_text(const std::vector<context::Diagnostic>& errors) {
    if (errors.empty()) return "No linter diagnostic item found.";
    std::string out;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const auto& e = errors[i];
        // Severities are separate powers of two, not a running count, so 3 or 0 ends up as
        // "Unknown".
        const char* word = e.severity == 1 ? "Hint" : e.severity == 2 ? "Info" : e.severity == 4 ? "Warning"
                         : e.severity == 8 ? "Error" : "Unknown";
        std::string item = "<diagnostic_item>\n";
        if (e.source) item += "File source: " + *e.source + "\n\n";
        item += "[" + std::string(word) + "] " + e.message + " [Line " + std::to_string(e.range.start_line_number) +
                ", Column " + std::to_string(e.range.start_column) + " ~ Line " + std::to_string(e.range.end_line_number) +
                ", Column " + std::to_string(e.range.end_column) + "]\n</diagnostic_item>\n";
        // Each block already ends in a line feed, so this one leaves a blank line between two
        // blocks.
        if (i) out += "\n";
        out += item;
    }
    return out;
}

// Also called with an empty list, in which case the node holds the no-item sentence. The scope
// stays at 0 whatever `priorities` says; the flag only decides whether the lines inside it fall
// off one by one.
NodePtr construct_lint_error_message(const NodePtr& parent, const AgentRenderer& renderer,
                                     const std::vector<context::Diagnostic>& errors, bool priorities) {
    auto item = new_scope_node(std::nullopt, 0, "lint-errors-mention", parent);
    auto tmpl = new_template_node({}, renderer.templates().text(P::LintErrorMentionSnippet),
                                  "lint-error-diagnostic-list", item);
    add_line_nodes_with_option(new_group_node("content", tmpl), lint_error_text(errors), priorities);
    CORVO_LOG_DEBUG("[LINT_ERRORS_MENTION] construct_lint_error_message, lint_errors = {}", errors.size());
    return item;
}

namespace {

// Serves both the mentioned code and the selected snippets. An item without content gives a null
// node, and its hook is discarded with it, so the item is not recorded either. i is the position
// in the caller's list and sets both name and priority.
NodePtr construct_code_mention(const AgentRenderer& renderer, const NodePtr& parent, bool priorities, std::size_t i,
                               const context::Variable& item, HookPtr hook) {
    auto s = reduce_workspace_item(item);
    if (s.content.empty()) return nullptr;
    auto node = new_scope_node(std::nullopt, mention_priority(priorities, i), "#code-snippet-" + std::to_string(i),
                               parent, std::move(hook));
    Vars v{{"file_path", s.path}, {"start_line", std::to_string(s.start_line)}, {"end_line", std::to_string(s.end_line)}};
    // Both separators are tested, so a Windows path gets the tag too.
    if (s.path.find(".vemo/documents") != std::string::npos || s.path.find(".vemo\\documents") != std::string::npos)
        v["special_file_tag"] = "important_document";
    auto tmpl = new_template_node(std::move(v), renderer.templates().text(P::Snippet), "snippet_" + std::to_string(i), node);
    const auto& extra = renderer.config().extra_config;
    auto cap = extra ? character_cap(extra->v2_max_code_selection_truncation_type,
                                     extra->v2_max_code_selection_truncation_size, char_count(s.content))
                     : default_char_limit;
    add_line_nodes_with_option(new_group_node("content", tmpl), s.content, priorities, cap);
    return node;
}

// Rewrites the trace field after every item, where record_list_hook writes it once from a node
// further up. The mentions have no template node around each kind to carry such a hook, so every
// item has to leave the field up to date.
template <class T>
HookPtr item_hook(const std::shared_ptr<std::vector<T>>& collection, const std::shared_ptr<RenderRecord>& record,
                  std::vector<T> RenderTrace::*field, const T& item) {
    return make_hook([collection, record, field, item](const NodeRenderOutput&) {
        collection->push_back(item);
        if (!record) return;
        std::lock_guard lock(record->mutex);
        if (record->trace) (*record->trace).*field = *collection;
    });
}

// Adds the mentions kind by kind under one slot. The index restarts for each kind, so the first
// file, first snippet, first log and first terminal all share -10, and a shrinking budget thins
// out the kinds side by side instead of giving up the last kind whole.
void construct_mentions(const AgentRenderer& renderer, const NodePtr& slot, const UserInput& input, bool priorities,
                        const std::shared_ptr<RenderRecord>& record) {
    const auto& t = renderer.templates();
    const auto& extra = renderer.config().extra_config;
    auto files = std::make_shared<std::vector<context::FileVariable>>();
    for (std::size_t i = 0; i < input.hash_files.size(); ++i) {
        const auto& f = input.hash_files[i];
        // A file that was mentioned but has no content is left out, while the files after it keep
        // their original number and priority.
        if (!f.content || f.content->empty()) continue;
        CORVO_LOG_INFO("[linter error] agent render: actualFilePath is {}", f.file_path);
        CORVO_LOG_INFO("[linter error] agent render: linterError is {}", f.linter_error.value_or(""));
        auto node = new_scope_node(std::nullopt, mention_priority(priorities, i), "#file-snippet-" + std::to_string(i),
                                   slot, item_hook(files, record, &RenderTrace::file_snippets, f));
        // The whole file is shown, so the range starts at 1 and ends at the line count of the full
        // content, even when the cap below cuts the text shorter.
        Vars v{{"file_path", f.file_path},
               {"start_line", "1"},
               {"end_line", std::to_string(line_count(*f.content))},
               {"linter_error", f.linter_error.value_or("")}};
        if (f.provider == "figma") v["special_file_tag"] = "figma_relevant_files";
        auto tmpl = new_template_node(std::move(v), t.text(P::Snippet), "snippet_" + std::to_string(i), node);
        auto cap = extra ? character_cap(extra->v2_max_mention_file_context_truncation_type,
                                         extra->v2_max_mention_file_context_truncation_size, char_count(*f.content))
                         : default_char_limit;
        add_line_nodes_with_option(new_group_node("content", tmpl), *f.content, priorities, cap);
    }
    auto codes = std::make_shared<std::vector<context::Variable>>();
    for (std::size_t i = 0; i < input.hash_codes.size(); ++i)
        construct_code_mention(renderer, slot, priorities, i, input.hash_codes[i],
                               item_hook(codes, record, &RenderTrace::code_snippets, input.hash_codes[i]));
    // These selections carry no hook and so leave nothing in the trace. Path and range are given
    // to the template only when the selection is tied to source code.
    for (std::size_t i = 0; i < input.hash_code_browser_selections.size(); ++i) {
        const auto& s = input.hash_code_browser_selections[i];
        auto node = new_scope_node(std::nullopt, mention_priority(priorities, i), "#browser-snippet-" + std::to_string(i), slot);
        Vars v{{"tag_name", s.tag_name}};
        if (s.source_code) {
            v["file_path"] = s.source_code->file_path;
            v["start_line"] = std::to_string(s.source_code->start_line);
            v["end_line"] = std::to_string(s.source_code->end_line);
        }
        auto tmpl = new_template_node(std::move(v), t.text(P::BrowserSelectionSnippet),
                                      "browser_snippet_" + std::to_string(i), node);
        // The HTML and the source text are separate groups, each with lines numbered from 0, so
        // both lose their tails at the same pace.
        add_line_nodes_with_option(new_group_node("outer_html", tmpl), s.outer_html, priorities);
        if (s.source_code && !s.source_code->content.empty())
            add_line_nodes_with_option(new_group_node("content", tmpl), s.source_code->content, priorities);
    }
    for (std::size_t i = 0; i < input.hash_log_messages.size(); ++i) {
        const auto& m = input.hash_log_messages[i];
        auto node = new_scope_node(std::nullopt, mention_priority(priorities, i), "#log-message-" + std::to_string(i), slot);
        Vars v{{"source", m.source}};
        // Extra fields go in after the source, so an extra field called "source" replaces it.
        if (m.extra)
            for (const auto& [k, value] : *m.extra) v[k] = value;
        auto tmpl = new_template_node(std::move(v), t.text(P::LogMessageSnippet), "log_message_" + std::to_string(i), node);
        std::string joined;
        for (std::size_t j = 0; j < m.messages.size(); ++j) joined += (j ? "\n" : "") + m.messages[j].message;
        if (!joined.empty()) add_line_nodes_with_option(new_group_node("content", tmpl), joined, priorities);
    }
    // Exactly one diagnostics node is added in either case. If the flag is off or there are no
    // errors, it is built from an empty list, so existing errors are withheld when the flag is
    // off.
    bool flag = input.lint_error_flag.value_or(false);
    std::size_t count = input.lint_errors ? input.lint_errors->size() : 0;
    if (flag && count > 0) {
        CORVO_LOG_DEBUG("[LINT_ERRORS_MENTION] construct_lint_error_message, input.lint_error_flag = {}; "
                        "input.lint_errors.length = {}", flag, count);
        construct_lint_error_message(slot, renderer, *input.lint_errors, priorities);
    } else {
        CORVO_LOG_DEBUG("[LINT_ERRORS_MENTION] lint errors is empty, input.lint_error_flag = {}; "
                        "input.lint_errors.length = {}", flag, count);
        construct_lint_error_message(slot, renderer, {}, priorities);
    }
    auto chunks = std::make_shared<std::vector<context::Variable>>();
    // Each snippet is wrapped as a code chunk so that construct_code_mention can handle it. The
    // node names then repeat those of the mentioned code above, so a name does not identify a node
    // uniquely; the trace keeps the two kinds in different fields.
    for (std::size_t i = 0; i < input.selected_code_snippets.size(); ++i) {
        context::Variable wrapped;
        wrapped.code_chunk = input.selected_code_snippets[i];
        construct_code_mention(renderer, slot, priorities, i, wrapped,
                               item_hook(chunks, record, &RenderTrace::code_chunks, wrapped));
    }
    auto terminals = std::make_shared<std::vector<context::TerminalSelection>>();
    for (std::size_t i = 0; i < input.terminal_selections.size(); ++i) {
        const auto& term = input.terminal_selections[i];
        auto node = new_scope_node(std::nullopt, mention_priority(priorities, i), "#terminal-" + std::to_string(i), slot,
                                   item_hook(terminals, record, &RenderTrace::terminals, term));
        auto tmpl = new_template_node({{"file_path", "terminal"},
                                       {"start_line", std::to_string(term.start_line)},
                                       {"end_line", std::to_string(term.end_line)}},
                                      t.text(P::Snippet), "terminal_" + std::to_string(i), node);
        std::string joined;
        for (std::size_t j = 0; j < term.selection_lines.size(); ++j) joined += (j ? "\n" : "") + term.selection_lines[j];
        const auto stored = static_cast<std::int64_t>(term.selection_lines.size());
        // Terminal output is kept from its end, the reverse of the other mentions. With five
        // stored lines the last three get 0, index 1 gets -20 and index 0 gets -30, so the oldest
        // line goes first.
        add_lines(new_group_node("content", tmpl), cut_lines(joined, std::nullopt), [&](std::size_t j) {
            auto jj = static_cast<std::int64_t>(j);
            if (!priorities || stored - 1 - jj < 3) return 0;
            // The value is worked out in 64 bits and bounded, so a very long selection cannot wrap
            // round to a high priority.
            return static_cast<std::int32_t>(std::max<std::int64_t>(-10 * (stored - jj - 2), INT32_MIN));
        });
    }
}

}  // namespace

// Builds the user message in this order: custom instructions, typed text with the rules, mentions,
// images. The result is false when the option switches the message off and true when it was added;
// an error comes only from the rules step. The renderer is not const because the images draw on
// its state through take_image.
std::expected<bool, std::string> construct_user_input(AgentRenderer& renderer, const NodePtr& parent,
                                                      const UserTurnInput& turn, const Vars& variables,
                                                      const std::string& intent, bool is_history,
                                                      bool mention_priority_on) {
    const auto& options = renderer.config().options;
    if (options && !options->user_input) return false;
    const auto& t = renderer.templates();
    const auto& input = turn.input;
    auto record = is_history ? std::shared_ptr<RenderRecord>() : renderer.record();

    auto message = new_message_node(PromptRole::User, "user_input", parent);
    auto slot = new_group_node("user_input", message);
    bool simplify = variable_true(variables, "user_message_simplify");
    bool session = variable_true(variables, "use_session_context");

    // Custom instructions go with the current turn only, and not when session context is in use.
    if (!is_history && !session) {
        auto workspace_rule = variable_or(variables, "workspace_rule", "");
        auto global_rule = variable_or(variables, "global_rule", "");
        if (!workspace_rule.empty() || !global_rule.empty()) {
            auto scope = new_scope_node(std::nullopt, -10, "rule_scope", slot);
            auto tmpl = new_template_node({}, t.text(P::AvailableInstructions), "custom_instructions", scope);
            auto rules = new_group_node("rules_text", tmpl);
            add_lines(rules, cut_lines(global_rule + "\n" + workspace_rule, std::nullopt),
                      [](std::size_t i) { return static_cast<std::int32_t>(-static_cast<std::int64_t>(std::min<std::size_t>(i, INT32_MAX))); });
        }
    }
    Vars v;
    if (!is_history && turn.python_env) {
        v["python_env_is_virtual"] = b(turn.python_env->is_virtual.value_or(false));
        v["python_env_path"] = turn.python_env->env_path;
        v["python_env_name"] = turn.python_env->env_name.value_or("");
        v["python_env_type"] = turn.python_env->env_type.value_or("");
    }
    v["use_inline_chat_prompt"] = "false";
    v["has_workspace_contexts"] = b(turn.has_workspace_contexts);
    // The caller's variables go in last and win over the values set above, so
    // "use_inline_chat_prompt" is "false" only until the caller says otherwise.
    for (const auto& [k, value] : variables) v[k] = value;

    // The user-input node records the mention lists it carries.
    HookPtr input_hook;
    if (record) {
        // Copied for the later hook run. These are the full mention lists, while the item hooks in
        // construct_mentions write only rendered items to the same two trace fields, so whichever
        // hook runs last decides what the trace holds.
        auto files = input.hash_files;
        auto codes = input.hash_codes;
        input_hook = make_hook([record, files, codes](const NodeRenderOutput&) {
            std::lock_guard lock(record->mutex);
            if (!record->trace) return;
            record->trace->file_snippets = files;
            record->trace->code_snippets = codes;
        });
    }
    auto tmpl = new_template_node(std::move(v), t.text(is_history ? P::HistoryUserInput : P::UserInput), "user_input",
                                  slot, input_hook);
    // A past turn shows the typed text as it is. The current turn puts it through a second
    // template, nested in this one, and adds the rules.
    if (is_history) {
        new_text_node(input.user_input, "user_input", std::nullopt, tmpl);
    } else {
        auto text = t.text(P::UserInputStr);
        // Without typed text the images would arrive with no request at all, so a sentence is
        // added. It joins the template text, not the variable, which leaves "user_input" empty.
        if (!input.multi_content.empty() && input.user_input.empty()) text += "\nPlease respond to the image(s).";
        Vars s;
        s["hash_workspace"] = b(variable_true(variables, "hash_workspace"));
        s["user_input"] = input.user_input;
        s["refresh_project_memento_mode"] = b(turn.refresh_project_memento_mode);
        s["intent"] = intent;
        s["is_command"] = b(variable_true(variables, "is_command"));
        s["is_line_comment"] = b(variable_true(variables, "is_line_comment"));
        s["identifier"] = variable_or(variables, "identifier", "");
        s["doc_type"] = variable_or(variables, "doc_type", "");
        s["locale"] = language_name_for_locale(variable_or(variables, "locale", ""), "English");
        s["language_settings"] = language_name_for_locale(variable_or(variables, "language_settings", ""), "English");
        s["toolcall_signal"] = variable_or(variables, "toolcall_signal", "[@@toolcall@@]");
        s["response_signal"] = variable_or(variables, "response_signal", "[@@response@@]");
        s["user_message_simplify"] = variable_or(variables, "user_message_simplify", "false");
        if (auto it = variables.find("native_function_call"); it != variables.end()) s["native_function_call"] = it->second;
        // Goes over everything set above, so those values hold only where the caller has no
        // variable of that name; the order of the two steps must stay.
        for (const auto& [k, value] : variables) s[k] = value;
        HookPtr text_hook;
        if (record)
            text_hook = make_hook([record](const NodeRenderOutput& out) {
                std::lock_guard lock(record->mutex);
                if (record->trace) record->trace->user_message = out.text;
            });
        new_template_node(std::move(s), std::move(text), "user_input", tmpl, text_hook);
        // A simplified message leaves out the rules but keeps its mentions and images.
        if (!simplify) {
            auto rules = render_side_chat_rules(renderer, variables, tmpl);
            if (!rules) return std::unexpected(rules.error());
        }
    }
    // History turns get their mentions too; they just pass a null record, so nothing is traced.
    auto mentions = new_group_node("mention_content", tmpl);
    construct_mentions(renderer, mentions, input, mention_priority_on, record);

    for (std::size_t i = 0; i < input.multi_content.size(); ++i) {
        // Each image of the current turn must be granted by the renderer, and the first refusal
        // ends the loop, so the later images are left out. History images do not ask.
        if (!is_history && !renderer.take_image()) break;
        new_image_node(input.multi_content[i], "user_input_multimedia", mention_priority(mention_priority_on, i), slot);
    }
    return true;
}

// Renders the current turn alone, in a tree of its own, against `limit`. A turn whose user input
// is switched off is no failure: `built` then holds false and the nearly empty tree is rendered
// all the same.
std::expected<RenderedTurn, std::string> render_current_turn(AgentRenderer& renderer, const UserTurnInput& turn,
                                                             const Vars& variables, const std::string& intent,
                                                             bool mention_priority, std::int64_t limit) {
    auto root = new_scope_node(100000, std::nullopt, "current_turn");
    auto group = new_group_node("current_turn_group", root);
    auto built = construct_user_input(renderer, group, turn, variables, intent, false, mention_priority);
    if (!built) return std::unexpected(built.error());
    auto rendered = render_prompt_tree(root, renderer.counter(), limit);
    if (!rendered) return std::unexpected("error render current turn: " + rendered.error());
    // Counted on the finished output, so text lost to the limit is not included, and before the
    // output is moved into the result.
    auto tokens = count_output_tokens(rendered->output, renderer.counter());
    // The root goes along because messages are collected later from the tree together with the
    // render's threshold.
    return RenderedTurn{std::move(*rendered), root, tokens};
}

}  // namespace corvo::prompt
