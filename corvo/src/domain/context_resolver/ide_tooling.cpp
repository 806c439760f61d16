#include "domain/context_resolver/ide_tooling.hpp"

#include "domain/diagnostic/diagnostic_format.hpp"
#include "domain/ide_command/diagnostics_commands.hpp"
#include "domain/ide_command/tool_command.hpp"
#include "domain/ide_command/file_commands.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>

namespace corvo::context_resolver {

namespace asio = boost::asio;

namespace {

class BridgeTooling final : public IdeTooling {
public:
    asio::awaitable<std::expected<std::optional<ide_command::GetDocumentByUriResponse>, std::string>>
    get_document_by_uri(chat::AgentContext context, std::string file_path) const override {
        auto reply = co_await ide_command::invoke_get_document_by_uri_command(std::move(file_path), std::move(context));
        if (!reply) co_return std::unexpected(reply.error().display());
        co_return std::move(reply->data);
    }

    asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_text_by_range(
        chat::AgentContext context, DocumentTextRangeParams params) const override {
        auto reply = co_await ide_command::invoke_get_text_by_range_command(std::move(params.file_path), params.range,
                                                                            std::move(context));
        if (!reply) co_return std::unexpected(reply.error().display());
        co_return std::move(reply->data);
    }

    asio::awaitable<std::expected<std::optional<std::vector<context::Diagnostic>>, std::string>> get_diagnostics(
        chat::AgentContext context, GetDiagnosticsParams params) const override {
        auto reply = co_await ide_command::invoke_get_diagnostics(context, std::move(params.uri), params.range);
        if (!reply) co_return std::unexpected(reply.error().display());
        co_return std::move(reply->data);
    }
};

std::uint64_t char_length(std::string_view line) {
    std::uint64_t n = 0;
    for (unsigned char c : line)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::shared_ptr<const IdeTooling> ide_bridge_tooling() {
    static const auto tooling = std::make_shared<const BridgeTooling>();
    return tooling;
}

asio::awaitable<std::expected<FileDiagnostics, std::string>> get_diagnostics_for_range(const IdeTooling& tooling,
                                                                                       std::string file_path,
                                                                                       chat::AgentContext context,
                                                                                       std::uint16_t min_severity) {
    if (min_severity == 0) min_severity = 8;
    auto document = co_await tooling.get_document_by_uri(context, file_path);
    if (!document) co_return std::unexpected("Failed to get document: " + document.error());
    if (!*document) co_return std::unexpected("No document found for file: " + file_path);
    std::string text = std::move((*document)->text);

    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        auto nl = text.find('\n', start);
        std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::uint64_t last_line = std::max<std::uint64_t>(lines.size(), 1);
    EditorRange range{1, 1, last_line, char_length(lines.empty() ? std::string_view{} : lines.back()) + 1};
    CORVO_LOG_DEBUG("range_to_lookup: {}", json::debug_form(range));

    GetDiagnosticsParams params{file_path, range};
    auto found = co_await tooling.get_diagnostics(context, std::move(params));
    if (!found) co_return std::unexpected("Failed to get diagnostics: " + found.error());
    FileDiagnostics out;
    out.text = std::move(text);
    for (auto& d : found->value_or(std::vector<context::Diagnostic>{}))
        if (d.severity >= min_severity && d.range.start_line_number >= range.start_line_number &&
            d.range.end_line_number <= range.end_line_number)
            out.diagnostics.push_back(std::move(d));
    co_return out;
}

std::string format_mention_linter_errors(const std::vector<context::Diagnostic>& diagnostics, std::string_view text) {
    std::vector<framework::tool::GetDiagnosticsRightResult> reported;
    reported.reserve(diagnostics.size());
    for (const auto& d : diagnostics)
        reported.push_back({d.uri, d.range, d.message, static_cast<std::int64_t>(d.severity), d.source});
    return diagnostic::format_mention_linter_errors(reported, text);
}

}  // namespace corvo::context_resolver
