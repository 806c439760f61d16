#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"

#include "domain/toolcall/tool_definition.hpp"
#include "domain/records/model/model_catalogue_records.hpp"

#include "corvo/base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvo::agent_v3::tools {

namespace {

using framework::tool::ToolcallStatus;

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte offset after the first `n` characters of a UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) return i;
            ++seen;
        }
    }
    return text.size();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first place where the bytes are not UTF-8, in the words of a UTF-8 check.
std::optional<std::string> utf8_error(std::string_view s) {
    const auto fault = base::utf8::first_fault(s);
    if (!fault) return std::nullopt;
    if (fault->cut_short) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->at);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->at);
}

int severity_rank(std::int64_t code) {
    return code == 1 || code == 2 || code == 4 || code == 8 ? static_cast<int>(code) : 255;
}

DiagnosticInfo to_info(const IdeDiagnostic& d) {
    DiagnosticInfo info;
    info.message = char_count(d.message) <= diagnostic_message_limit
                       ? d.message
                       : d.message.substr(0, prefix_bytes(d.message, diagnostic_message_limit)) + "...";
    info.severity = std::string(diagnostic_severity_text(d.severity));
    info.range = DiagnosticRange{{d.start_line, d.start_character}, {d.end_line, d.end_character}};
    info.source = d.source;
    return info;
}

std::size_t pretty_chars(const boost::json::value& value) { return char_count(model::pretty_json_text(value)); }

GetDiagnosticsOutput failed(std::string message) {
    GetDiagnosticsOutput out;
    out.status = ToolcallStatus::failed;
    out.error_message = "Failed to get diagnostics: " + std::move(message);
    return out;
}

}  // namespace

std::string_view diagnostic_severity_text(std::int64_t code) {
    switch (code) {
    case 1: return "Hint";
    case 2: return "Info";
    case 4: return "Warning";
    case 8: return "Error";
    default: return "Unknown";
    }
}

std::expected<std::string, std::string> diagnostics_request_path(std::string_view uri) {
    if (!uri.starts_with("file://")) return std::string(uri);
    std::string_view rest = uri.substr(7);
    if (rest.find('%') == std::string_view::npos) return std::string(rest);
    std::string decoded;
    decoded.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            decoded += rest[i];
        }
    }
    if (auto bad = utf8_error(decoded)) return std::unexpected("Failed to decode URI: " + *bad);
    return decoded;
}

std::string diagnostics_text(std::vector<IdeDiagnostic> diagnostics, const std::optional<std::string>& uri) {
    std::stable_sort(diagnostics.begin(), diagnostics.end(), [](const IdeDiagnostic& a, const IdeDiagnostic& b) {
        return severity_rank(a.severity) > severity_rank(b.severity);
    });
    std::vector<FileDiagnostics> groups;
    std::size_t kept = 0;
    if (!uri) {
        std::size_t total = 0;
        for (const IdeDiagnostic& d : diagnostics) {
            const std::string key = d.document ? to_file_uri(*d.document) : std::string("unknown");
            auto group = std::find_if(groups.begin(), groups.end(), [&](const FileDiagnostics& g) { return g.uri == key; });
            DiagnosticInfo info = to_info(d);
            total += pretty_chars(json::encode(info));
            if (total > diagnostics_output_limit) break;
            if (group == groups.end()) {
                groups.push_back(FileDiagnostics{key, {}});
                group = groups.end() - 1;
            }
            group->diagnostics.push_back(std::move(info));
            ++kept;
        }
    } else {
        FileDiagnostics group{to_file_uri(*uri), {}};
        for (const IdeDiagnostic& d : diagnostics) {
            group.diagnostics.push_back(to_info(d));
            if (pretty_chars(json::encode(group)) > diagnostics_output_limit) {
                group.diagnostics.pop_back();
                break;
            }
            ++kept;
        }
        groups.push_back(std::move(group));
    }
    std::string text = model::pretty_json_text(json::encode(groups));
    if (kept < diagnostics.size())
        text += fmt::format("\n({} more diagnostics left out: the answer is limited to {} characters)",
                            diagnostics.size() - kept, diagnostics_output_limit);
    return text;
}

GetDiagnosticsTool::GetDiagnosticsTool(std::string description, std::optional<std::string> note,
                                       boost::json::value parameters, RemoteToolDefinitions remote,
                                       DiagnosticsSourceFactory source)
    : description_(std::move(description)),
      note_(std::move(note)),
      parameters_(std::move(parameters)),
      remote_(std::move(remote)),
      source_(std::move(source)) {}

boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> GetDiagnosticsTool::definitions(
    framework::tool::ToolContext context) const {
    auto remote = co_await remote_definitions(remote_, std::move(context), name());
    if (remote) co_return std::move(*remote);
    std::vector<framework::tool::ToolDeclaration> out;
    out.push_back(framework::tool::ToolDeclaration{name(), description_, note_, framework::tool::tag::Plain{},
                                                   parameters_});
    co_return out;
}

boost::asio::awaitable<std::expected<GetDiagnosticsOutput, framework::tool::ToolError>> GetDiagnosticsTool::call(
    framework::tool::ToolContext context, std::optional<GetDiagnosticsParams> params) const {
    const std::optional<std::string> uri = params ? params->uri : std::nullopt;
    std::shared_ptr<DiagnosticsSource> source = source_ ? source_(context) : nullptr;
    if (!source) co_return failed("no diagnostics source for the call");
    std::expected<std::vector<IdeDiagnostic>, std::string> found;
    if (!uri) {
        found = co_await source->all_files();
    } else {
        auto path = diagnostics_request_path(*uri);
        if (!path) co_return failed(std::move(path.error()));
        found = co_await source->document(std::move(*path));
    }
    if (!found) co_return failed(std::move(found.error()));
    GetDiagnosticsOutput out;
    out.data = diagnostics_text(std::move(*found), uri);
    co_return out;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> GetDiagnosticsTool::format_result(
    framework::tool::ToolContext, std::optional<GetDiagnosticsParams>, GetDiagnosticsOutput output) const {
    co_return boost::json::value(boost::json::string(output.data));
}

std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_get_diagnostics_tool(
    RemoteToolDefinitions remote, DiagnosticsSourceFactory source) {
    auto d = toolcall::build_tool_definition(toolcall::ToolName::GetDiagnostics);
    if (!d) return std::unexpected(std::move(d.error()));
    return framework::tool::make_tool<GetDiagnosticsTool>(std::move(d->description), std::move(d->defer_loading_group_name),
                                                          std::move(d->parameters), std::move(remote), std::move(source));
}

}  // namespace corvo::agent_v3::tools
