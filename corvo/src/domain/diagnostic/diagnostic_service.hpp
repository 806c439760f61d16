#pragma once
// The IDE's diagnostics through "kesto.common.commands.tooling.getDiagnostics": the repository
// that asks and filters, the service facade over it (also the tools' diagnostics service), the
// document procedure (a file's text and the diagnostics within its lines) and the mention step.
// Errors are display texts.

#include "domain/diagnostic/diagnostic_records.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::diagnostic {

using Records = std::vector<DiagnosticRecord>;

// `min_severity` 0 is Error for `get_lint_errors`, every severity for the other two.
class DiagnosticRepository {
public:
    virtual ~DiagnosticRepository() = default;
    virtual boost::asio::awaitable<std::expected<Records, std::string>> get_lint_errors(
        chat::AgentContext ctx, std::vector<DiagnosticLookup> lookups, std::uint16_t min_severity) = 0;
    virtual boost::asio::awaitable<std::expected<Records, std::string>> get_file_diagnostics(
        chat::AgentContext ctx, std::vector<DiagnosticLookup> lookups, std::uint16_t min_severity) = 0;
    virtual boost::asio::awaitable<std::expected<Records, std::string>> get_diagnostics(chat::AgentContext ctx,
                                                                                        std::uint16_t min_severity) = 0;
};

class DiagnosticRepositoryImpl final : public DiagnosticRepository {
public:
    boost::asio::awaitable<std::expected<Records, std::string>> get_lint_errors(
        chat::AgentContext ctx, std::vector<DiagnosticLookup> lookups, std::uint16_t min_severity) override;
    boost::asio::awaitable<std::expected<Records, std::string>> get_file_diagnostics(
        chat::AgentContext ctx, std::vector<DiagnosticLookup> lookups, std::uint16_t min_severity) override;
    boost::asio::awaitable<std::expected<Records, std::string>> get_diagnostics(chat::AgentContext ctx,
                                                                                std::uint16_t min_severity) override;
};

class DiagnosticService {
public:
    virtual ~DiagnosticService() = default;
    virtual boost::asio::awaitable<std::expected<DocumentDiagnostics, std::string>> get_document_diagnostics(
        chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) = 0;
    virtual boost::asio::awaitable<std::expected<Records, std::string>> get_file_diagnostics(
        chat::AgentContext ctx, std::vector<DiagnosticLookup> lookups, std::uint16_t min_severity) = 0;
    virtual boost::asio::awaitable<std::expected<DocumentDiagnostics, std::string>> get_document_by_uri(
        chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) = 0;
    virtual boost::asio::awaitable<std::expected<Records, std::string>> get_diagnostics(chat::AgentContext ctx,
                                                                                        std::uint16_t min_severity) = 0;
};

class DiagnosticServiceImpl final : public DiagnosticService {
public:
    explicit DiagnosticServiceImpl(std::shared_ptr<DiagnosticRepository> repository)
        : repository_(std::move(repository)) {}
    boost::asio::awaitable<std::expected<DocumentDiagnostics, std::string>> get_document_diagnostics(
        chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) override;
    boost::asio::awaitable<std::expected<Records, std::string>> get_file_diagnostics(
        chat::AgentContext ctx, std::vector<DiagnosticLookup> lookups, std::uint16_t min_severity) override;
    boost::asio::awaitable<std::expected<DocumentDiagnostics, std::string>> get_document_by_uri(
        chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) override;
    boost::asio::awaitable<std::expected<Records, std::string>> get_diagnostics(chat::AgentContext ctx,
                                                                                std::uint16_t min_severity) override;

private:
    std::shared_ptr<DiagnosticRepository> repository_;
};

// The range of a document's whole text (its end column counts bytes): lines end at "\n", a final
// line break starts no further line; the empty text is line 1, column 1 to line 1, column 1.
EditorRange whole_text_range(std::string_view content);

// The document procedure with the repository's `get_lint_errors` in place of a service.
boost::asio::awaitable<std::expected<DocumentDiagnostics, std::string>> lookup_document_diagnostics(
    chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity);

struct RangeDiagnostics {
    std::vector<GetDiagnosticsRightResult> diagnostics;
    std::string text;
};
// Through the service when one is given, else `lookup_document_diagnostics`.
boost::asio::awaitable<std::expected<RangeDiagnostics, std::string>> get_diagnostics_for_range(
    DiagnosticService* service, chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity);

// A mentioned file's errors inside its code; nothing when they could not be read (logged).
boost::asio::awaitable<std::optional<std::string>> get_mention_linter_errors(DiagnosticService* service,
                                                                             chat::AgentContext ctx,
                                                                             std::string file_path);
// Whether mentioned files show their errors: with the model's extra settings their switch (absent
// counts as off), without them `VEMO_ENABLE_MENTION_LINTER_ERROR` set to "true".
bool mention_linter_errors_enabled(bool has_extra_config, std::optional<bool> model_switch);

}  // namespace corvo::diagnostic
