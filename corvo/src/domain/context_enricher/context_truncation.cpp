/*
 * Cuts the parts of a render context down to character limits. Each category is walked in order
 * with a running count: a text over the item limit is emptied, and once the count has passed the
 * category limit the remaining items are dropped. Lint errors are bounded by the size of their
 * JSON text instead, and file changes by the item limit alone. The current editor is handled
 * separately, by keeping the cursor line and blanking the lines before it.
 */
#include "domain/context_enricher/context_truncation.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "infrastructure/util/truncate.hpp"

#include <cstddef>
#include <utility>

namespace corvo::context_enricher {
namespace {

using util::count_chars;

// One category: the running count starts at zero; before each item, a count already above the
// category limit drops that item and all after it. `measure(item, admit)` calls `admit(chars)` for
// each measured text and empties the text when it answers false.
template <class Item, class Measure>
void bound_category(std::vector<Item>& items, std::string_view name, CategoryBudget& budget, Measure measure) {
    // The limit is tested before an item and not after it, so the item that crosses it stays
    // whole. With a category limit of 100 and three items of 60, the count goes 0, 60, 120: the
    // first two stay and the third is dropped.
    std::uint64_t running = 0;
    budget.used_chars = 0;
    auto admit = [&](std::uint64_t chars) {
        // A refused text adds nothing to the count, so one huge item does not use up the room of
        // those after it. A text of exactly the item limit is accepted.
        if (chars > budget.item_limit) return false;
        running += chars;
        budget.used_chars = running;
        return true;
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (running > budget.category_limit) {
            CORVO_LOG_WARN("[Category Truncator] char size for {} exceeded the limit", name);
            // Erasing from here to the end keeps the earlier items in their order.
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i), items.end());
            return;
        }
        measure(items[i], admit);
    }
}

template <class Item, class Measure>
void bound_optional_category(std::optional<std::vector<Item>>& items, std::string_view name, CategoryBudget& budget,
                             Measure measure) {
    // Clears the count even when the category is absent, so the budget does not show the previous
    // category's figure.
    budget.used_chars = 0;
    if (items) bound_category(*items, name, budget, measure);
}

// All or nothing: a text over the limit is emptied, not shortened, and its item stays in the list.
template <class Admit>
void bound_text(std::string& text, Admit& admit) {
    if (!admit(count_chars(text))) text.clear();
}

template <class Admit>
void bound_part(std::optional<VariablePart>& part, Admit& admit) {
    if (part) bound_text(part->content, admit);
}

// Puts a line feed between lines but none at the end: "ab" and "c" count as 4 characters.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Built for measuring only. Brackets, spaces and line feeds count too: level "warn" with message
// "x" gives "[warn] x" and a line feed, 9 characters.
std::string log_message_text(const LogMessageVariable& log) {
    std::string out;
    for (const auto& m : log.messages) {
        out += '[';
        out += m.level;
        out += "] ";
        out += m.message;
        out += '\n';
    }
    if (log.extra) {
        for (const auto& [key, value] : *log.extra) {
            out += key;
            out += ": ";
            out += value;
            out += '\n';
        }
    }
    return out;
}

// Drops diagnostics from the end until the JSON text of the whole list, punctuation included,
// fits. If even a single one is too long the list ends up empty, though still present.
void bound_lint_errors(std::optional<std::vector<Diagnostic>>& lint_errors, std::uint64_t json_limit) {
    if (!lint_errors) return;
    auto& list = *lint_errors;
    while (!list.empty()) {
        std::string text;
        try {
            text = json::to_json_text(list);
        } catch (const std::exception&) {
            // A list that cannot be written counts as the empty text.
        }
        // The empty text counts as 0 characters, so a list that cannot be written is kept as it
        // is.
        if (count_chars(text) <= json_limit) return;
        list.pop_back();
    }
}

// Path and snippet are measured together, and an entry over the limit is removed whole. No running
// count applies: with a limit of 100, ten entries of 90 all stay.
void bound_file_changes(std::optional<FilesChangesContext>& changes, std::uint64_t item_limit) {
    if (!changes) return;
    std::erase_if(changes->update_files_summary, [&](const FileChangeInfo& info) {
        std::uint64_t chars = count_chars(info.file_path);
        if (info.content_snippet) chars += count_chars(*info.content_snippet);
        return chars > item_limit;
    });
}

}  // namespace

// Defaults apply only to absent limits. A given 0 is kept: an item limit of 0 empties every text
// that is not already empty.
CategoryBudget category_budget(std::optional<std::uint64_t> category_max_chars,
                               std::optional<std::uint64_t> snippet_max_chars) {
    return {category_max_chars.value_or(default_category_char_limit),
            snippet_max_chars.value_or(default_item_char_limit), 0};
}

// Each category starts its count anew, so the limit holds for each one and not for their sum. On
// return used_chars holds the figure of document_contexts, the last category counted.
void truncate_context_categories(Context& context, CategoryBudget& budget, std::uint64_t json_limit) {
    budget.used_chars = 0;
    bound_category(context.selected_code_snippets, "selected_code_snippets", budget,
                   [](CodeVariable& snippet, auto& admit) { bound_text(snippet.content, admit); });
    bound_category(context.terminal_selections, "terminal_selections", budget,
                   [](TerminalSelection& selection, auto& admit) {
                       // The lines are measured as one joined text, so a selection of many short
                       // lines can still be refused.
                       if (!admit(count_chars(joined_lines(selection.selection_lines))))
                           selection.selection_lines.clear();
                   });
    // Each part is held to the item limit by itself, while all add to one count. That count is not
    // tested between parts, so a variable with several parts can pass the category limit by more
    // than one text.
    bound_category(context.hash_codes, "hash_codes", budget, [](Variable& variable, auto& admit) {
        bound_part(variable.code_chunk, admit);
        bound_part(variable.text, admit);
        bound_part(variable.file_top_level, admit);
        bound_part(variable.class_, admit);
        bound_part(variable.class_top_level, admit);
        bound_part(variable.method, admit);
        bound_part(variable.embedding_chunk, admit);
    });
    bound_optional_category(context.hash_code_browser_selections, "browser_selections", budget,
                            [](BrowserCodeVariable& selection, auto& admit) {
                                // The HTML and the source code are admitted as one sum and emptied
                                // together, so one is not left without the other.
                                std::uint64_t chars = count_chars(selection.outer_html);
                                if (selection.source_code) chars += count_chars(selection.source_code->content);
                                if (admit(chars)) return;
                                selection.outer_html.clear();
                                if (selection.source_code) selection.source_code->content.clear();
                            });
    bound_optional_category(context.hash_log_messages, "log_messages", budget,
                            [](LogMessageVariable& log, auto& admit) {
                                // A refused log loses both its messages and its extra fields,
                                // since both were part of the measured text.
                                if (admit(count_chars(log_message_text(log)))) return;
                                log.messages.clear();
                                log.extra.reset();
                            });
    budget.used_chars = 0;
    if (context.search_reference_data) {
        bound_category(context.search_reference_data->references, "references", budget,
                       [](SearchReference& reference, auto& admit) {
                           // The content and each snippet are measured apart, so an overlong
                           // snippet is emptied without touching the rest.
                           bound_text(reference.content, admit);
                           for (auto& snippet : reference.snippets) bound_text(snippet, admit);
                       });
    }
    bound_category(context.document_contexts, "document_contexts", budget,
                   [](ExternalDocument& document, auto& admit) { bound_text(document.content, admit); });

    bound_lint_errors(context.lint_errors, json_limit);
    bound_file_changes(context.file_changes_context, budget.item_limit);
}

// Gives a copy of the whole text or an empty one, never a shortened text.
std::string text_within_limit(std::string_view text, std::uint64_t limit) {
    if (count_chars(text) > limit) return {};
    return std::string(text);
}

void truncate_v3(CodeCurrentEditor& editor) {
    const std::int32_t cursor = editor.cursor_line;
    // Cursor lines count from 1; zero or a negative value leaves the content as it is, and the
    // check must precede the cast to unsigned.
    if (cursor < 1) return;
    const auto wanted = static_cast<std::uint64_t>(cursor);
    const std::string_view content = editor.content;

    // Lines end at a line feed (a carriage return before it is not part of the line); a line feed
    // at the very end starts no further line.
    std::uint64_t lines = 0;
    // A view into the editor's content, so the new text must be complete before it replaces that
    // content.
    std::string_view cursor_text;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = content.size();
        ++lines;
        // The loop goes on after the cursor line is found, because the total is needed for the
        // log.
        if (lines == wanted) {
            cursor_text = content.substr(start, end - start);
            if (!cursor_text.empty() && cursor_text.back() == '\r') cursor_text.remove_suffix(1);
        }
        if (last) break;
        start = end + 1;
    }
    if (wanted > lines) return;

    std::string replaced(wanted - 1, '\n');
    replaced += cursor_text;
    editor.content = std::move(replaced);
    CORVO_LOG_INFO("[truncate_v3] original {} lines -> padded with {} empty lines + cursor line {}", lines,
                   wanted - 1, wanted);
    // A single cursor line can still be very long, and the added line feeds count as well, so the
    // character limit is applied last.
    apply_char_level_fallback_truncation(editor);
}

void apply_char_level_fallback_truncation(CodeCurrentEditor& editor) {
    const std::size_t before = count_chars(editor.content);
    if (before <= current_file_char_limit) return;
    // The limit counts characters but resize takes bytes, so the byte length comes from the text
    // truncate_chars returns.
    editor.content.resize(util::truncate_chars(editor.content, current_file_char_limit).size());
    CORVO_LOG_WARN("[apply_char_level_fallback_truncation] content truncated from {} to {} chars", before,
                   current_file_char_limit);
}

}  // namespace corvo::context_enricher
