/*
 * Fetches diagnostics from the IDE in coroutines, filters them and pairs them with the document's
 * text. A request for one document first reads its text, derives the range that covers it, then
 * asks for the file's diagnostics and filters the reply by that range and a severity threshold.
 * The mention step goes through get_diagnostics_for_range, which uses the given service or,
 * without one, a repository made for that call. Failures travel as the error text of std::expected
 * until the mention step logs them and returns nothing.
 */
#include "domain/diagnostic/diagnostic_service.hpp"

#include "domain/ide_command/diagnostics_commands.hpp"
#include "domain/ide_command/tool_command.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <set>

namespace corvo::diagnostic {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Zero means the caller set no threshold, so the operation's own fallback applies. Other numbers
// are cast as they are, without severity_of: 4 becomes warning, while 3 becomes a value that
// matches no enumerator.
DiagnosticSeverity threshold_of(std::uint16_t min_severity, DiagnosticSeverity fallback) {
    return min_severity == 0 ? fallback : static_cast<DiagnosticSeverity>(min_severity);
}

asio::awaitable<std::expected<std::vector<GetDiagnosticsRightResult>, std::string>> ask_ide(chat::AgentContext ctx,
                                                                                            bj::value uri) {
    auto reply = co_await ide_command::invoke_get_diagnostics_by_uri(std::move(ctx), std::move(uri));
    if (!reply) co_return std::unexpected("Failed to get diagnostics: " + reply.error().display());
    // A successful reply without data counts as an empty list, not as an error.
    co_return std::move(reply->data).value_or(std::vector<GetDiagnosticsRightResult>{});
}

asio::awaitable<std::expected<Records, std::string>> file_diagnostics(chat::AgentContext ctx,
                                                                      std::vector<DiagnosticLookup> lookups,
                                                                      DiagnosticSeverity threshold) {
    std::set<std::string> paths;
    for (const auto& l : lookups)
        if (l.file_path) paths.insert(*l.file_path);
    bj::array uri;
    for (const auto& p : paths) uri.emplace_back(p);
    auto reported = co_await ask_ide(std::move(ctx), bj::value(std::move(uri)));
    if (!reported) co_return std::unexpected(std::move(reported.error()));
    Records out;
    for (auto& d : select_diagnostics_for_files(*reported, threshold, lookups)) out.push_back(to_record(std::move(d)));
    co_return out;
}

// Steps shared by the service and the direct lookup: the document's text and the one lookup of
// its lines (no lines when the IDE has no such document).
struct DocumentLookup {
    std::string content;
    DiagnosticLookup lookup;
};

asio::awaitable<std::expected<DocumentLookup, std::string>> document_lookup(chat::AgentContext ctx,
                                                                            std::string file_path) {
    ide_command::GetDocumentByUriParams params{file_path};
    auto reply = co_await ide_command::invoke_tool_command<std::optional<ide_command::GetDocumentByUriResponse>>(
        std::move(ctx), std::string(ide_command::cmd_get_document_by_uri), json::encode(params));
    if (!reply) co_return std::unexpected("Failed to get document: " + reply.error().display());
    DocumentLookup out;
    out.lookup.file_path = file_path;
    // An absent document is still a success: the content stays empty and the range unset, so the
    // caller goes on to look up diagnostics by file path alone.
    if (!reply->data) {
        CORVO_LOG_WARN("No document found for file: {}", file_path);
        co_return out;
    }
    out.content = std::move(reply->data->text);
    const EditorRange range = whole_text_range(out.content);
    CORVO_LOG_INFO("range_to_lookup: {}", range_text(range));
    out.lookup.range = range;
    co_return out;
}

}  // namespace

asio::awaitable<std::expected<Records, std::string>> DiagnosticRepositoryImpl::get_lint_errors(
    chat::AgentContext ctx, std::vector<DiagnosticLookup> lookups, std::uint16_t min_severity) {
    co_return co_await file_diagnostics(std::move(ctx), std::move(lookups),
                                        threshold_of(min_severity, DiagnosticSeverity::error));
}

// Differs from get_lint_errors only in the fallback, so the two give the same result for any
// nonzero min_severity.
asio::awaitable<std::expected<Records, std::string>> DiagnosticRepositoryImpl::get_file_diagnostics(
    chat::AgentContext ctx, std::vector<DiagnosticLookup> lookups, std::uint16_t min_severity) {
    co_return co_await file_diagnostics(std::move(ctx), std::move(lookups),
                                        threshold_of(min_severity, DiagnosticSeverity::hint));
}

asio::awaitable<std::expected<Records, std::string>> DiagnosticRepositoryImpl::get_diagnostics(
    chat::AgentContext ctx, std::uint16_t min_severity) {
    auto reported = co_await ask_ide(std::move(ctx), bj::value(""));
    if (!reported) co_return std::unexpected(std::move(reported.error()));
    Records out;
    // There are no lookups here, so severity is the only filter.
    for (auto& d : select_diagnostics_by_severity(*reported, threshold_of(min_severity, DiagnosticSeverity::hint)))
        out.push_back(to_record(std::move(d)));
    co_return out;
}

asio::awaitable<std::expected<DocumentDiagnostics, std::string>> DiagnosticServiceImpl::get_document_diagnostics(
    chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) {
    // The context is copied here because the second request below still needs it; that one may
    // take it by move.
    auto document = co_await document_lookup(ctx, file_path);
    if (!document) co_return std::unexpected(std::move(document.error()));
    std::vector<DiagnosticLookup> lookups;
    lookups.push_back(std::move(document->lookup));
    auto found = co_await get_file_diagnostics(std::move(ctx), std::move(lookups), min_severity);
    // The error passes unchanged, since get_file_diagnostics has already put its prefix on it.
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return document_diagnostics(std::move(document->content), std::move(*found));
}

asio::awaitable<std::expected<Records, std::string>> DiagnosticServiceImpl::get_file_diagnostics(
    chat::AgentContext ctx, std::vector<DiagnosticLookup> lookups, std::uint16_t min_severity) {
    auto found = co_await repository_->get_file_diagnostics(std::move(ctx), std::move(lookups), min_severity);
    if (!found) co_return std::unexpected("Failed to get diagnostics: " + found.error());
    co_return std::move(*found);
}

// Gives the same result as get_document_diagnostics, diagnostics included, not just the text.
asio::awaitable<std::expected<DocumentDiagnostics, std::string>> DiagnosticServiceImpl::get_document_by_uri(
    chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) {
    co_return co_await get_document_diagnostics(std::move(ctx), std::move(file_path), min_severity);
}

asio::awaitable<std::expected<Records, std::string>> DiagnosticServiceImpl::get_diagnostics(
    chat::AgentContext ctx, std::uint16_t min_severity) {
    auto found = co_await repository_->get_diagnostics(std::move(ctx), min_severity);
    if (!found) co_return std::unexpected("Failed to get diagnostics: " + found.error());
    co_return std::move(*found);
}

// Walks the text line by line, keeping the count and the last line seen. For "ab\r\ncde\n" it
// counts 2 lines, the last being "cde", and returns 1,1 to 2,4: the end column is one past the
// last byte. A text of just "\n" has one empty line and gives 1,1 to 1,1.
EditorRange whole_text_range(std::string_view content) {
    std::uint64_t lines = 0;
    std::string_view last;
    std::size_t start = 0;
    while (start < content.size()) {
        auto nl = content.find('\n', start);
        auto end = nl == std::string_view::npos ? content.size() : nl;
        last = content.substr(start, end - start);
        // A "\r" is dropped only as part of "\r\n"; a final "ab\r" with no "\n" keeps it and ends
        // at column 4. The empty check must come before back().
        if (nl != std::string_view::npos && !last.empty() && last.back() == '\r') last.remove_suffix(1);
        ++lines;
        // Without this break, npos + 1 would wrap to 0 and the loop would start again from the
        // top.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (lines == 0) return {1, 1, 1, 1};
    return {1, 1, lines, last.size() + 1};
}

// Follows the same steps as the service's get_document_diagnostics, but through get_lint_errors,
// so a min_severity of 0 keeps errors only, where the service route with DiagnosticServiceImpl and
// DiagnosticRepositoryImpl falls back to hint. The local repository lives in the coroutine frame
// and so outlasts the awaited call.
asio::awaitable<std::expected<DocumentDiagnostics, std::string>> lookup_document_diagnostics(
    chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) {
    auto document = co_await document_lookup(ctx, file_path);
    if (!document) co_return std::unexpected(std::move(document.error()));
    DiagnosticRepositoryImpl repository;
    std::vector<DiagnosticLookup> lookups;
    lookups.push_back(std::move(document->lookup));
    auto found = co_await repository.get_lint_errors(std::move(ctx), std::move(lookups), min_severity);
    if (!found) co_return std::unexpected("Failed to get diagnostics: " + found.error());
    co_return document_diagnostics(std::move(document->content), std::move(*found));
}

// A null service is allowed and selects the direct lookup. A given one is not owned and must stay
// alive until the awaited call ends. The records' ids and the content hash are dropped on the way
// out.
asio::awaitable<std::expected<RangeDiagnostics, std::string>> get_diagnostics_for_range(
    DiagnosticService* service, chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) {
    std::expected<DocumentDiagnostics, std::string> found;
    if (service)
        found = co_await service->get_document_diagnostics(std::move(ctx), std::move(file_path), min_severity);
    else
        found = co_await lookup_document_diagnostics(std::move(ctx), std::move(file_path), min_severity);
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return RangeDiagnostics{to_ide_records(std::move(found->diagnostics)), std::move(found->content)};
}

asio::awaitable<std::optional<std::string>> get_mention_linter_errors(DiagnosticService* service,
                                                                      chat::AgentContext ctx, std::string file_path) {
    // Passing the error severity explicitly, not 0, keeps the threshold the same on both routes,
    // whose fallbacks differ.
    auto found = co_await get_diagnostics_for_range(service, std::move(ctx), std::move(file_path),
                                                    static_cast<std::uint16_t>(DiagnosticSeverity::error));
    if (!found) {
        CORVO_LOG_ERROR("[mention linter error] Failed to retrieve linter errors, error: {}", found.error());
        co_return std::nullopt;
    }
    std::string text = format_mention_linter_errors(found->diagnostics, found->text);
    CORVO_LOG_INFO("[mention linter error] Successfully retrieved linter errors, Linter Error is {}", text);
    co_return text;
}

// With the extra settings present the environment is not consulted, even when the switch is
// absent. Without them the value must match "true" exactly, so "1" or "TRUE" leaves the feature
// off.
bool mention_linter_errors_enabled(bool has_extra_config, std::optional<bool> model_switch) {
    if (has_extra_config) return model_switch.value_or(false);
    return base::read_env_var(base::env::enable_mention_linter_error) == std::optional<std::string>("true");
}

}  // namespace corvo::diagnostic
