#pragma once
// The v3 agents' GetDiagnostics tool: the IDE's linter and compiler diagnostics of one file or of
// every file, most severe first, grouped by file, as indented JSON text of bounded length.

#include "domain/agent_v3/tools/tool_support.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/toolcall/toolcall_error.hpp"
#include "framework/tool/typed_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

// One diagnostic as the IDE reports it; positions are 0-based. Severity codes: 1 hint,
// 2 information, 4 warning, 8 error.
struct IdeDiagnostic {
    std::optional<std::string> document;
    std::string message;
    std::int64_t severity = 0;
    std::uint32_t start_line = 0;
    std::uint32_t start_character = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_character = 0;
    std::optional<std::string> source;
};

// The diagnostics service of one call; errors are the texts the model is shown.
class DiagnosticsSource {
public:
    virtual ~DiagnosticsSource() = default;
    virtual boost::asio::awaitable<std::expected<std::vector<IdeDiagnostic>, std::string>> all_files() = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<IdeDiagnostic>, std::string>> document(
        std::string path) = 0;
};

using DiagnosticsSourceFactory =
    std::function<std::shared_ptr<DiagnosticsSource>(const framework::tool::ToolContext&)>;

struct DiagnosticPosition {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
};
CORVO_JSON_RECORD(DiagnosticPosition, (), (line, character))

struct DiagnosticRange {
    DiagnosticPosition start;
    DiagnosticPosition end;
};
CORVO_JSON_RECORD(DiagnosticRange, (), (start, end))

struct DiagnosticInfo {
    std::string message;
    std::string severity;
    DiagnosticRange range;
    std::optional<std::string> source;
};
CORVO_JSON_RECORD(DiagnosticInfo, (), (message, severity, range, source))
constexpr json::RecordOptions corvo_json_options(const DiagnosticInfo*) { return {.null_for_absent = true}; }

struct FileDiagnostics {
    std::string uri;
    std::vector<DiagnosticInfo> diagnostics;
};
CORVO_JSON_RECORD(FileDiagnostics, (), (uri, diagnostics))

// The most characters (Unicode scalar values) the diagnostics of one answer may take.
inline constexpr std::size_t diagnostics_output_limit = 50000;
// Messages longer than this many characters are cut and end in "...".
inline constexpr std::size_t diagnostic_message_limit = 2000;

// "Hint", "Info", "Warning", "Error", or "Unknown".
std::string_view diagnostic_severity_text(std::int64_t code);

// The path of a "file://" URI, percent-decoded when it holds a "%" (an escape without two hex
// digits stays); the error names bytes that are not UTF-8. Any other text unchanged.
std::expected<std::string, std::string> diagnostics_request_path(std::string_view uri);

// The answer text for a list of diagnostics: all files (no URI) or the one file of `uri`.
std::string diagnostics_text(std::vector<IdeDiagnostic> diagnostics, const std::optional<std::string>& uri);

using GetDiagnosticsOutput = framework::tool::ToolcallResult<std::string>;

class GetDiagnosticsTool final : public framework::tool::TypedTool<GetDiagnosticsParams, GetDiagnosticsOutput> {
public:
    GetDiagnosticsTool(std::string description, std::optional<std::string> note, boost::json::value parameters,
                       RemoteToolDefinitions remote, DiagnosticsSourceFactory source);

    std::string name() const override { return std::string(get_diagnostics_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext context) const override;

    // Never a tool error: a failed request is a failed result.
    boost::asio::awaitable<std::expected<GetDiagnosticsOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<GetDiagnosticsParams> params) const override;

    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<GetDiagnosticsParams> params,
        GetDiagnosticsOutput output) const override;

private:
    std::string description_;
    std::optional<std::string> note_;
    boost::json::value parameters_;
    RemoteToolDefinitions remote_;
    DiagnosticsSourceFactory source_;
};

// The tool with the built-in description and schema of its name.
std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_get_diagnostics_tool(
    RemoteToolDefinitions remote, DiagnosticsSourceFactory source);

}  // namespace corvo::agent_v3::tools

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::DiagnosticPosition);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::DiagnosticRange);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::DiagnosticInfo);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::FileDiagnostics);
