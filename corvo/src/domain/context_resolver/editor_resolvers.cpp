// The current-editor resolver and the user-interaction resolver, which shares its condensed
// editor state with the code knowledge graph.

#include "domain/ckg/ckg_calls.hpp"
#include "domain/context_resolver/comment_syntax.hpp"
#include "domain/context_resolver/resolvers.hpp"
#include "infrastructure/parser/tree_sitter.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/duration_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace corvo::context_resolver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using base::duration_text;

// Turns a line counted from zero into one counted from one: 41 gives 42. The sum is cut to 32
// bits, so 4294967295 wraps to 0.
std::int32_t line_plus_one(std::uint64_t line) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(line + 1)); }

// Works byte by byte. The lambda takes unsigned char because tolower is undefined for negative
// values other than EOF, which a plain char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Fills what the three regions of a result have in common, so that callers vary just the marker
// and the lines. The line numbers are stored unshifted.
context::CodeContextRegion region(const context::Language& language, std::string_view marker, std::uint64_t first,
                                  std::uint64_t last) {
    context::CodeContextRegion r;
    r.char_limit = 1000;
    r.language = language;
    r.unique_str = std::string(marker);
    r.first_line_index = first;
    r.last_line_index = last;
    r.is_complete = true;
    return r;
}

// The view returned is either a literal or, for an unlisted type, a view of scratch: 7 gives "7".
// The caller must therefore keep scratch alive and unchanged while it uses the view.
std::string_view snippet_type_text(std::int32_t type, std::string& scratch) {
    switch (type) {
        case 0: return "SNIPPET_TYPE_CODE";
        case 1: return "SNIPPET_TYPE_FOLDER_TREE";
        case 2: return "SNIPPET_TYPE_FILE";
        default: scratch = std::to_string(type); return scratch;
    }
}

// Has the same lifetime rule as snippet_type_text. The known codes have gaps, so 3 comes out as
// the text "3".
std::string_view recall_type_text(std::int32_t type, std::string& scratch) {
    switch (type) {
        case 0: return "RECALL_TYPE_USER_SPECIFIED";
        case 1: return "RECALL_TYPE_EMBEDDING";
        case 2: return "RECALL_TYPE_NER";
        case 20: return "RECALL_TYPE_RELATION_BY_USER_ACTION_TRACE";
        case 30: return "RECALL_TYPE_RELATION_BY_GIT_RELEVANCE";
        default: scratch = std::to_string(type); return scratch;
    }
}

// Gives one line for the log; an error without a level ends in "level: None }".
std::string error_debug(const context::ContextResolverError& e) {
    return "ContextResolverError { code: " + std::to_string(e.code) + ", message: " + json::debug_form(e.message) +
           ", level: " + (e.level ? "Some(" + json::debug_form(*e.level) + ")" : std::string("None")) + " }";
}

// Gives failures of both calls the same code and prefix, with no level set: "closed" becomes
// "request error closed".
context::ContextResolverError request_error(std::string text) { return {1000000, "request error " + text, {}}; }

using InteractionOutcome = std::expected<std::optional<ContextResolverResult>, context::ContextResolverError>;

// The client's shared side is held for both calls, without a limit of its own.
asio::awaitable<InteractionOutcome> get_user_interaction_info(ckg::CKGClientLock& lock, ContextResolverContext context) {
    // The guard sits in the coroutine's frame until it returns, which keeps the client reference
    // below valid across both awaits.
    auto guard = co_await lock.read();
    const ckg::CKGClient& client = *guard;
    auto project_id = workspace_folder_of(context);
    auto enabled = co_await ckg::is_user_interaction_enabled(client, context.request_context, context.user_id);
    // A call can fail in two ways, and both are checked: no answer at all, or an answer whose code
    // is not 0. Either one becomes a request_error for the resolver to log.
    if (!enabled) {
        CORVO_LOG_ERROR("is_ckg_enabled_for_non_workspace_scenario request error {}", enabled.error().message);
        co_return std::unexpected(request_error(enabled.error().message));
    }
    CORVO_LOG_INFO("is_ckg_enabled_for_non_workspace_scenario {}", json::debug_form(*enabled));
    if (enabled->code != 0) {
        auto shown = json::debug_form(*enabled);
        CORVO_LOG_ERROR("is_ckg_enabled_for_non_workspace_scenario status failed, error: {}", shown);
        co_return std::unexpected(request_error(shown));
    }
    // Being switched off is a normal outcome, so it returns an empty optional and not an error. An
    // empty version counts as off, because the second request has to carry that version.
    if (!enabled->is_enabled || enabled->version.empty()) {
        CORVO_LOG_INFO("user_interaction_resolver enabled is false");
        co_return std::nullopt;
    }
    CORVO_LOG_INFO("user_interaction_resolver enabled is true");
    ckg::RetrieveRelevantSnippetRequest request;
    request.project_id = std::move(project_id);
    request.user_query = context.user_message;
    request.current_editor = current_editor_info(context, context.document.selection);
    // This value comes from the first answer, so the two calls must run one after the other.
    request.version = enabled->version;
    request.user_id = context.user_id;
    request.session_id = context.chat_session_id;
    auto answer = co_await ckg::retrieve_relevant_snippet(client, context.request_context, std::move(request));
    if (!answer) {
        CORVO_LOG_ERROR("retrieve_relevant_snippet request error {}", answer.error().message);
        co_return std::unexpected(request_error(answer.error().message));
    }
    CORVO_LOG_DEBUG("retrieve_relevant_snippet {}", json::debug_form(*answer));
    if (answer->code != 0) {
        auto shown = json::debug_form(*answer);
        CORVO_LOG_ERROR("retrieve_relevant_snippet status failed, error: {}", shown);
        co_return std::unexpected(request_error(shown));
    }
    // Unlike the switched-off case, an answer without snippets is reported as an error. The
    // resolver gives no result for either, but logs this one at error level.
    if (answer->snippets_by_interaction.empty()) {
        CORVO_LOG_INFO("retrieve_relevant_snippet return empty results");
        co_return std::unexpected(
            context::ContextResolverError{1000000, "retrieve_relevant_snippet return empty results", {}});
    }
    std::vector<context::UserInteractionContext> contexts;
    for (auto& s : answer->snippets_by_interaction) {
        // These hold the number text for unlisted types. Both views are copied into strings within
        // the same statement, before a and b go away at the end of the pass.
        std::string a, b;
        contexts.push_back({std::move(s.project_id), std::string(snippet_type_text(s.type, a)), std::move(s.file_path),
                            static_cast<std::int32_t>(s.start_line), static_cast<std::int32_t>(s.end_line),
                            std::move(s.content), std::string(recall_type_text(s.recall_type, b)),
                            std::move(s.ckg_entity_id)});
    }
    ContextResolverResult result;
    result.id = "user_interaction_context";
    result.render_context.emplace().user_interaction_contexts = std::move(contexts);
    add_resolver_timing_mark("rs_06_resolver_user_interaction");
    co_return result;
}

}  // namespace

// Picks the first folder, in list order, whose text is a prefix of the document's uri. With "/w"
// listed before "/w/app", the file "/w/app/a.cpp" gives "/w". The result is empty without a
// workspace or a match.
std::string workspace_folder_of(const ContextResolverContext& context) {
    if (!context.workspace_context) return {};
    const auto& uri = context.document.document.uri;
    for (const auto& folder : context.workspace_context->workspace_folders)
        if (uri.starts_with(folder)) return folder;
    return {};
}

// Shared by both resolvers. Cursor, selection and visible lines leave here counted from one, while
// the context counts them from zero. The selection is a separate argument, so the caller decides
// which one is described.
ckg::CurrentEditorInfo current_editor_info(const ContextResolverContext& context, const context::Selection& selection) {
    ckg::CurrentEditorInfo info;
    const auto& doc = context.document;
    info.file_path = doc.document.uri;
    info.project_id = workspace_folder_of(context);
    info.cursor_line = line_plus_one(selection.active.line);
    info.select_code_range = ckg::CkgLineRange{line_plus_one(selection.start.line), line_plus_one(selection.end.line)};
    info.select_code_content = selection.text;
    // Without a visible range the pair 0, 0 stands in, which differs from the first line's 1. When
    // there are several ranges, just the first is reported.
    if (doc.visible_ranges.empty())
        info.visible_code_range = ckg::CkgLineRange{0, 0};
    else
        info.visible_code_range = ckg::CkgLineRange{line_plus_one(doc.visible_ranges.front().start.line),
                                                    line_plus_one(doc.visible_ranges.front().end.line)};
    info.user_file_content = doc.document.get_text();
    return info;
}

// The parse cache belongs to the resolver and not to a call, so successive and concurrent calls go
// through the same one.
CodeCurrentEditorResolver::CodeCurrentEditorResolver() : sources_(std::make_shared<parser::ParsedSourceCache>()) {}

// Describes the open file and what is selected in it. The selection, or the whole range when
// nothing is selected, is turned into offsets and matched against the parsed source to find a
// function; that match then decides the identifier and comment wording. A failed match still gives
// a result, with general wording.
Resolve CodeCurrentEditorResolver::resolve(OptionalContext context) const {
    if (!context) co_return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    CORVO_LOG_DEBUG("[CodeCurrentEditor] ctx {}", json::debug_form(*context));
    // An unset flag counts as true, so only an explicit false skips the file.
    if (!context->use_file_context.value_or(true)) {
        CORVO_LOG_INFO("[CodeCurrentEditor] skip because use_file_context is: false");
        co_return std::nullopt;
    }
    const auto& document = context->document;
    if (document.document.uri.empty()) {
        CORVO_LOG_INFO("[CodeCurrentEditor] document uri is empty");
        co_return std::nullopt;
    }
    const context::Selection selection = document.selection;
    CORVO_LOG_INFO("[CodeCurrentEditor] selection length {}", selection.text.size());
    auto info = current_editor_info(*context, selection);
    CORVO_LOG_INFO("[CodeCurrentEditor] current_editor_info cost {}",
                   duration_text(std::chrono::steady_clock::now() - started));

    // A missing range becomes a default LineRange, since the target fields are not optional.
    auto range_of = [](const std::optional<ckg::CkgLineRange>& r) {
        return r ? context::LineRange{static_cast<std::int32_t>(r->start_line), static_cast<std::int32_t>(r->end_line)}
                 : context::LineRange{};
    };
    context::CodeCurrentEditor current;
    current.file_path = document.document.uri;
    // Moves the file text out of info to save a copy; the line fields read below are unaffected.
    current.content = std::move(info.user_file_content);
    current.cursor_line = static_cast<std::int32_t>(info.cursor_line);
    current.select_range = range_of(info.select_code_range);
    current.visible_range = range_of(info.visible_code_range);

    context::ContextResolverReference reference;
    reference.uri = document.document.uri;
    {
        // Takes what follows the last slash: "/w/a/main.cpp" gives "main.cpp". A uri without a
        // slash is used whole.
        std::string_view path = reference.uri;
        auto slash = path.rfind('/');
        reference.file_name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    reference.scheme = document.document.scheme;
    reference.start_line = selection.start.line;
    reference.end_line = selection.end.line;
    reference.reference_type = context::ReferenceType{0};

    // The document with its line table (the IDE may leave it out).
    const ide_model::VSTextDocument* text = &document.document;
    // Declared outside the branch because text may point into it for the rest of the method. The
    // request's own document is left unchanged.
    std::optional<ide_model::VSTextDocument> with_lines;
    if (!text->line_offsets) {
        with_lines = ide_model::VSTextDocument::from_text_document(
            {text->uri, text->language_id, text->content, text->version, text->scheme, text->is_dirty});
        text = &*with_lines;
    }
    context::Position from = document.whole_range.start, to = document.whole_range.end;
    if (!selection.is_empty) {
        from = selection.start;
        to = selection.end;
        // Replaces just the end column; the end line stays. A selection from 4:0 to 9:0 whose text
        // ends in a newline is looked up as 4:0 to 9:9999.
        if (selection.text.empty() || selection.text.back() == '\n') to.character = 9999;
    }
    const std::uint64_t start_offset = text->offset_at(from.line, from.character);
    const std::uint64_t end_offset = text->offset_at(to.line, to.character);
    const auto& language_id = document.language.language_id;
    std::optional<parser::SelectionMatch> match;
    // An empty span has nothing to match, so parsing is skipped. Parsing goes by
    // document.language, while the wording and marker further down go by the id in
    // document.document. If the cache gives no source, match stays empty.
    if (start_offset != end_offset) {
        if (auto source = sources_->get(language_id, text->content))
            match = parser::find_selected_function(*source, start_offset, end_offset);
    }

    std::string name;
    bool several = false;
    // A syntax error node or a match without a name counts as no match, which leaves the general
    // wording in place.
    if (match && match->node_kind != "ERROR" && !match->identifier.empty()) {
        auto node_start = text->position_at(match->start_index);
        auto node_end = text->position_at(match->end_index);
        bool covers = selection.is_empty ? node_start.line <= from.line && node_end.line >= to.line
                                         : node_start.line == from.line && node_end.line >= to.line;
        if (covers) name = match->identifier;
        else several = match->multiple_function_definitions;
    }
    // The two overrides cannot both apply, because several is set only when the match did not give
    // a name.
    std::string identifier = "the selection";
    if (!name.empty()) identifier = name;
    if (several) identifier = "the all selected functions";

    // Lowercased for the comparisons here alone, so "Python" also gets "docstring". The article
    // "a" is added for the JavaScript and TypeScript families when a function was named.
    const std::string id = lower(document.document.language_id);
    std::string doc_type = "documentation comment";
    if (id == "python") doc_type = "docstring";
    else if (id == "javascript" || id == "javascriptreact") doc_type = name.empty() ? "JSDoc comment" : "a JSDoc comment";
    else if (id == "typescript" || id == "typescriptreact") doc_type = name.empty() ? "TSDoc comment" : "a TSDoc comment";

    // Passes the id in its original case, because the marker table matches exact ids: "python"
    // gives "#", and an unlisted id gives "//".
    context::Language language{document.document.language_id, line_comment_marker(document.document.language_id)};

    context::ContextInfo context_info;
    context_info.language = language;
    // Just the middle region carries the selected lines; the ones above and below are set to 0, 0.
    context_info.above = region(language, "abpxx6d04wxr", 0, 0);
    context_info.range = region(language, "ed8c6549bwf9", selection.start.line, selection.end.line);
    context_info.below = region(language, "be15d9bcejpp", 0, 0);

    ContextResolverResult result;
    auto& server = result.server_context.emplace();
    server.doc_type = std::move(doc_type);
    server.identifier = std::move(identifier);
    // True whenever no single function was named, which includes the case of several selected
    // functions.
    server.is_line_comment = name.empty();
    result.id = "code_current_editor";
    result.references = std::vector<context::ContextResolverReference>{std::move(reference)};
    result.render_context.emplace().current_file = std::move(current);
    result.metadata = context::ContextResolverResultMetadata{document.whole_range, std::move(context_info)};
    CORVO_LOG_INFO("[CodeCurrentEditor] get_default_resolver_result cost {}",
                   duration_text(std::chrono::steady_clock::now() - started));
    add_resolver_timing_mark("rs_06_resolver_current_editor");
    co_return result;
}

// Runs the two service calls under one time limit. Timeout, error and "switched off" differ only
// in what is logged: all three end in an empty result.
Resolve UserInteractionResolver::resolve(OptionalContext context) const {
    if (!context) co_return std::nullopt;
    CORVO_LOG_INFO("[UserInteractionResolver] resolve");
    const auto started = std::chrono::steady_clock::now();
    // The coroutine starts suspended, so nothing runs until it is awaited below. The limit
    // therefore also covers the wait for the client lock.
    auto work = get_user_interaction_info(client_, std::move(*context));
    auto outcome = co_await base::within(limit_, std::move(work));
    std::optional<ContextResolverResult> result;
    // The outcome has three layers, tested from the outside in: whether the limit ran out, whether
    // a call failed, and whether there is a result. Each inner layer may be read only once the
    // outer one is known to hold a value.
    if (!outcome) {
        CORVO_LOG_ERROR("[UserInteractionResolver] get_user_interaction_info timeout error Elapsed(())");
    } else if (auto& inner = *outcome; !inner) {
        CORVO_LOG_ERROR("[UserInteractionResolver] get_user_interaction_info error {}", error_debug(inner.error()));
    } else if (!*inner) {
        CORVO_LOG_INFO("[UserInteractionResolver] get_user_interaction_info is None");
    } else {
        result = std::move(**inner);
    }
    // Reached from all four branches, so the mark and the cost line are recorded for failures too.
    add_resolver_timing_mark("rs_06_resolver_user_interaction");
    CORVO_LOG_INFO("[UserInteractionResolver] get_user_interaction_info cost {}",
                   duration_text(std::chrono::steady_clock::now() - started));
    co_return result;
}

}  // namespace corvo::context_resolver
