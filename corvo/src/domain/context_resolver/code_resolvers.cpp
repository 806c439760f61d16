// The resolvers of mentioned code: files, figma files and symbols named in the message, the code
// selections attached to it and the elements picked in the IDE's browser.

#include "domain/context_resolver/resolvers.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "infrastructure/concurrent/executor.hpp"

#include <fstream>
#include <set>
#include <tuple>

namespace corvo::context_resolver {

namespace asio = boost::asio;

namespace {

// Both the length read from disk and the furthest byte is_binary_content looks at, so a file whose
// first NUL comes after byte 512 is handled as text.
inline constexpr std::size_t binary_window = 512;
inline constexpr std::string_view binary_placeholder = "[Binary file - content not provided]";
inline constexpr std::size_t selection_concurrency = 10;

// Trailing slashes are dropped first, so "/w/src/" gives "src". The result is empty for "." and
// ".." and for a name that is not valid UTF-8.
std::string last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "/" || name == "." || name == "..") return {};
    if (!json::is_valid_utf8(name)) return {};
    return std::string(name);
}

context::ContextResolverReference file_entry_from_path(std::string path, std::uint64_t start_line,
                                                       std::uint64_t end_line, std::uint8_t reference_type,
                                                       std::optional<std::string> scheme) {
    context::ContextResolverReference r;
    // The name must be taken before the next line moves the path away.
    r.file_name = last_component(path);
    r.uri = std::move(path);
    r.scheme = std::move(scheme);
    r.start_line = start_line;
    r.end_line = end_line;
    r.reference_type = context::ReferenceType::from_code(reference_type);
    return r;
}

// The first bytes of a file (at most `limit`); nothing when it cannot be read.
asio::awaitable<std::optional<std::string>> read_head(std::string path, std::size_t limit) {
    auto job = [path = std::move(path), limit]() -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string bytes(limit, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(limit));
        // A file shorter than the limit ends in eofbit and failbit but not badbit, so it is no
        // error: a 200-byte file comes back as 200 bytes once the buffer is cut to gcount.
        if (in.bad()) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        return bytes;
    };
    // A job that throws looks the same to the caller as a file that cannot be read.
    try {
        auto r = co_await base::run_blocking(std::move(job));
        co_return r ? std::move(*r) : std::nullopt;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Reads the whole file on the blocking pool. Unlike read_head it keeps the reason for a failure,
// which the caller logs, and it refuses text that is not valid UTF-8.
asio::awaitable<std::expected<std::string, std::string>> read_text_file(std::string path) {
    auto job = [path = std::move(path)]() -> std::expected<std::string, std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::unexpected(std::string("No such file or directory"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::unexpected(std::string("read failed"));
        if (!json::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        return text;
    };
    try {
        auto r = co_await base::run_blocking(std::move(job));
        co_return std::move(*r);
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

// A last line without a line feed counts too: "a\nb" and "a\nb\n" both give 2, and an empty text
// gives 0.
std::uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::uint64_t n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

// The decoupled mode switches linter errors off whatever the other settings say. After that the
// environment variable can only switch them on, with exactly "true"; any other value leaves the
// choice to the model's flag.
bool mention_linter_enabled(const ContextResolverContext& context) {
    if (context.decouple_enabled) return false;
    if (base::read_env_var(base::env::enable_mention_linter_error).value_or("false") == "true") return true;
    return extra_config_flag(context.model_info, &model::ModelExtraConfig::v2_detect_hash_mention_file_linter_error);
}

struct FileEntry {
    std::string provider;
    chat::MentionHashFile file;
};

using HashContexts = std::pair<std::vector<context::Variable>, std::vector<context::ContextResolverReference>>;

// Builds the variables and references of all mentioned files, then of all mentioned symbols. Each
// entry that is kept adds one item to both lists in the same pass, so equal positions belong
// together; an entry that is skipped must add to neither. The result is absent only when there is
// no mention context, and mentions that give nothing yield two empty lists.
asio::awaitable<std::optional<HashContexts>> resolve_hash_contexts(const IdeTooling& tooling,
                                                                   diagnostic::DiagnosticService* diagnostics,
                                                                   ContextResolverContext context) {
    if (!context.mention_context) co_return std::nullopt;
    const chat::MentionContext mentions = *context.mention_context;
    const bool linter = mention_linter_enabled(context);
    HashContexts out;
    auto& [variables, references] = out;

    std::vector<FileEntry> entries;
    if (mentions.hash_files)
        for (const auto& f : *mentions.hash_files) entries.push_back({"file", f});
    // Files of a design carry no scheme, so the fallback to the disk further down never applies to
    // them.
    if (mentions.hash_figma)
        for (const auto& design : *mentions.hash_figma)
            for (const auto& f : design.file_list) entries.push_back({"figma", {f.file_path, std::nullopt}});
    std::set<std::tuple<std::string, std::string, std::optional<std::string>>> seen;

    for (const auto& entry : entries) {
        // The provider and the scheme are part of the key: the same path named as a file and
        // through a design is kept twice, while an exact repeat is skipped before any reading.
        if (!seen.insert({entry.provider, entry.file.file_path, entry.file.scheme}).second) continue;
        const std::string& path = entry.file.file_path;
        // The head is checked before the IDE is asked, so a binary file never gets as far as the
        // document lookup. A path that cannot be read from disk has no head and still goes on to
        // that lookup.
        auto head = co_await read_head(path, binary_window);
        if (head && is_binary_content(*head)) {
            CORVO_LOG_DEBUG("[CodeUserMessageResolver] Binary file detected: {}", path);
            // A binary file stays in the result with a nominal range of 0 to 1 and a placeholder
            // text, so the mention is not lost.
            references.push_back(file_entry_from_path(path, 0, 1, 5, entry.file.scheme));
            context::FileVariable f;
            f.file_path = path;
            f.provider = entry.provider;
            f.content = std::string(binary_placeholder);
            variables.emplace_back().file = std::move(f);
            continue;
        }
        std::optional<std::string> text;
        auto document = co_await tooling.get_document_by_uri(context.request_context, path);
        if (document && *document) text = std::move((*document)->text);

        std::optional<std::string> linter_text;
        if (linter) linter_text = co_await diagnostic::get_mention_linter_errors(diagnostics, context.request_context, path);

        if (!text) {
            // Only the "past_chat" scheme may be read straight from disk when the IDE has no
            // document. Any other file without one is left out entirely, with neither reference
            // nor variable.
            if (entry.file.scheme != std::optional<std::string>("past_chat")) continue;
            auto read = co_await read_text_file(path);
            if (!read) {
                CORVO_LOG_WARN("[CodeUserMessageResolver] Failed to read past_chat file {}: {}", path, read.error());
                continue;
            }
            CORVO_LOG_DEBUG("[CodeUserMessageResolver] Read past_chat file from filesystem: {}", path);
            text = std::move(*read);
        }
        // The lines must be counted before the text is moved into the variable below. For "a\nb\n"
        // the reference covers 0 to 2.
        references.push_back(file_entry_from_path(path, 0, count_lines(*text), 5, entry.file.scheme));
        context::FileVariable f;
        f.file_path = path;
        f.provider = entry.provider;
        f.content = std::move(*text);
        f.linter_error = std::move(linter_text);
        variables.emplace_back().file = std::move(f);
    }

    if (mentions.hash_symbols) {
        // Kind and line range belong to the key, so two overloads with the same name at different
        // lines are both kept.
        std::set<std::tuple<std::string, std::string, chat::MentionSymbolKind, std::uint64_t, std::uint64_t,
                            std::optional<std::string>>>
            seen_symbols;
        for (const auto& s : *mentions.hash_symbols) {
            if (!seen_symbols.insert({s.file_path, s.name, s.symbol_kind, s.start_line, s.end_line, s.scheme}).second)
                continue;
            const std::uint64_t start = s.start_line, end = s.end_line;
            references.push_back(file_entry_from_path(s.file_path, start, end + 1, static_cast<std::uint8_t>(s.symbol_kind), s.scheme));
            DocumentTextRangeParams params{s.file_path, {start + 1, 1, end + 2, 1}};
            auto got = co_await tooling.get_text_by_range(context.request_context, std::move(params));
            // A failed or empty answer leaves the content empty, and the symbol is still listed
            // with its place.
            std::string content = got && *got ? std::move(**got) : std::string();
            // The casts keep the low 32 bits, so 2147483648 would come out as a negative line
            // number.
            auto first = static_cast<std::int32_t>(static_cast<std::uint32_t>(start + 1));
            auto last = static_cast<std::int32_t>(static_cast<std::uint32_t>(end + 2));
            context::Variable v;
            // Exactly one member of the variable is set, chosen by kind: classes and functions
            // have their own records, and every other kind becomes a plain code chunk. Of the
            // three, only the class branch passes the symbol's name on.
            if (s.symbol_kind == chat::MentionSymbolKind::Class) {
                context::ClassVariable c;
                c.file_path = s.file_path;
                c.name = s.name;
                c.start_line = first;
                c.end_line = last;
                c.content = std::move(content);
                c.provider = "code";
                v.class_ = std::move(c);
            } else if (s.symbol_kind == chat::MentionSymbolKind::Function) {
                context::MethodVariable m;
                m.file_path = s.file_path;
                m.start_line = first;
                m.end_line = last;
                m.content = std::move(content);
                m.provider = "code";
                v.method = std::move(m);
            } else {
                v.code_chunk = context::CodeVariable{s.file_path, first, last, std::move(content), "code"};
            }
            variables.push_back(std::move(v));
        }
    }
    co_return out;
}

struct SelectionPair {
    context::ContextResolverReference reference;
    context::CodeVariable variable;
};

// The arguments are taken by value because the coroutine body starts only when it is awaited, by
// which time the caller's own objects might be gone.
asio::awaitable<std::expected<SelectionPair, std::string>> fetch_selection(std::shared_ptr<const IdeTooling> tooling,
                                                                           context::CodeSelectionSymbol s,
                                                                           chat::AgentContext request_context) {
    SelectionPair pair;
    pair.reference = file_entry_from_path(s.file_path, s.start_line == 0 ? 0 : s.start_line - 1,
                                          s.end_line == 0 ? 0 : s.end_line - 1, 0, s.scheme);
    DocumentTextRangeParams params{s.file_path, {s.start_line, 1, s.end_line + 1, 1}};
    auto got = co_await tooling->get_text_by_range(request_context, std::move(params));
    // A failed lookup gives a pair with empty content and not an error, so the selection keeps its
    // place in the result.
    std::string content = got && *got ? std::move(**got) : std::string();
    pair.variable = {s.file_path, static_cast<std::int32_t>(static_cast<std::uint32_t>(s.start_line)),
                     static_cast<std::int32_t>(static_cast<std::uint32_t>(s.end_line)), std::move(content),
                     "selection"};
    co_return pair;
}

}  // namespace

// A NUL byte marks the content as binary unless the NULs alternate strictly, as they do in plain
// Latin text stored as UTF-16. "A\0B\0" keeps the little flag and "\0A\0B" the big one, so both
// count as text; "a\0\0b" breaks both patterns and is binary. Content without a NUL, the empty one
// included, is never binary.
bool is_binary_content(std::string_view bytes) {
    auto window = bytes.substr(0, std::min(bytes.size(), binary_window));
    bool has_zero = false, little = true, big = true;
    for (std::size_t i = 0; i < window.size(); ++i) {
        bool zero = window[i] == '\0';
        has_zero = has_zero || zero;
        bool even = i % 2 == 0;
        if (even ? zero : !zero) little = false;
        if (even ? !zero : zero) big = false;
        // Each flag changes at most once, so the answer is settled as soon as all three conditions
        // hold.
        if (has_zero && !little && !big) return true;
    }
    return has_zero && !little && !big;
}

Resolve CodeUserMessageResolver::resolve(OptionalContext context) const {
    if (!context) co_return std::nullopt;
    if (!context->workspace_context) {
        CORVO_LOG_ERROR("[CodeUserMessage] workspace context is none");
        co_return std::nullopt;
    }
    if (context->workspace_context->workspace_folders.empty()) {
        CORVO_LOG_ERROR("[CodeUserMessage] workspace folders is empty");
        co_return std::nullopt;
    }
    // The local keeps the service's owner alive while the call below, which gets only the raw
    // pointer, is suspended.
    const auto diagnostics = diagnostics_ ? diagnostics_() : nullptr;
    auto found = co_await resolve_hash_contexts(*tooling_, diagnostics.get(), *context);
    // A message without mentions still gets a result: the empty pair put in here lets the moves
    // below work and yields two empty lists.
    if (!found) {
        CORVO_LOG_WARN("resolve_hash_contexts response empty");
        found.emplace();
    }
    add_resolver_timing_mark("rs_06_resolver_user_message");
    ContextResolverResult result;
    result.id = "code_user_message";
    result.references = std::move(found->second);
    result.render_context.emplace().hash_codes = std::move(found->first);
    co_return result;
}

Resolve CodeSelectionResolver::resolve(OptionalContext context) const {
    if (!context || context->code_selections.empty()) co_return std::nullopt;
    CORVO_LOG_INFO("resolve code selection {}", context->code_selections.size());
    using Job = std::function<asio::awaitable<std::expected<SelectionPair, std::string>>()>;
    std::vector<Job> jobs;
    for (const auto& s : context->code_selections) {
        // The job owns copies of the tooling pointer, the selection and the request context, so it
        // does not depend on the loop variable or on this resolver when it runs. The lambda is no
        // coroutine itself; it passes the copies on to fetch_selection, whose frame holds its own.
        Job job = [tooling = tooling_, s, request_context = context->request_context] {
            return fetch_selection(tooling, s, request_context);
        };
        jobs.push_back(std::move(job));
    }
    // Starts the fetches with at most ten running at a time, so a message with many selections
    // does not flood the IDE with requests.
    auto joined = co_await concurrent::execute_concurrently_with_limit(std::move(jobs), selection_concurrency);
    std::vector<context::ContextResolverReference> references;
    std::vector<context::CodeVariable> snippets;
    // Reference and snippet are added together, which keeps equal positions matched. If the joined
    // run failed, both lists stay empty and the result is still returned.
    if (joined)
        for (auto& pair : *joined) {
            references.push_back(std::move(pair.reference));
            snippets.push_back(std::move(pair.variable));
        }
    CORVO_LOG_INFO("resolved code selection");
    add_resolver_timing_mark("rs_06_resolver_selection");
    ContextResolverResult result;
    result.id = "code_selection";
    result.references = std::move(references);
    result.render_context.emplace().selected_code_snippets = std::move(snippets);
    co_return result;
}

// Gives no references, only the picked elements. A missing element list ends the resolver without
// a result, while a list that is present but empty gives a result with no elements.
Resolve CodeBrowserSelectionResolver::resolve(OptionalContext context) const {
    if (!context || !context->mention_context || !context->mention_context->hash_web_elements) co_return std::nullopt;
    std::vector<context::BrowserCodeVariable> elements;
    for (const auto& e : *context->mention_context->hash_web_elements) {
        context::BrowserCodeVariable v;
        v.tag_name = e.tag_name;
        v.outer_html = e.outer_html;
        v.computed_style = e.computed_style;
        // Source code needs both a file and a range. An element without them keeps its tag, HTML
        // and style and simply has no source_code.
        if (e.selection && e.file_path) {
            // The element's range is passed on unchanged, and the same line numbers go into the
            // variable, with none of the shifts made for symbols and selections.
            DocumentTextRangeParams params{*e.file_path, *e.selection};
            auto got = co_await tooling_->get_text_by_range(context->request_context, std::move(params));
            // As with the other lookups, a failure leaves empty content but keeps the file and
            // lines.
            std::string content = got && *got ? std::move(**got) : std::string();
            v.source_code = context::CodeVariable{
                *e.file_path, static_cast<std::int32_t>(static_cast<std::uint32_t>(e.selection->start_line_number)),
                static_cast<std::int32_t>(static_cast<std::uint32_t>(e.selection->end_line_number)),
                std::move(content), "browser_selection"};
        }
        elements.push_back(std::move(v));
    }
    add_resolver_timing_mark("rs_06_resolver_browser_selection");
    ContextResolverResult result;
    result.id = "code_browser_selection";
    result.render_context.emplace().hash_code_browser_selections = std::move(elements);
    co_return result;
}

}  // namespace corvo::context_resolver
