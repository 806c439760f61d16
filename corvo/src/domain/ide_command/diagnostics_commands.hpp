#pragma once
// "kesto.common.commands.tooling.getDiagnostics" in its two forms: one file's diagnostics (with an
// optional range) as the resolvers read them, and the diagnostics of documents by address, each
// carrying its own document, as the diagnostics repository reads them.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::ide_command {

inline constexpr std::string_view cmd_get_diagnostics = "kesto.common.commands.tooling.getDiagnostics";

// {"uri": uri or null, "range": range or null}.
boost::asio::awaitable<
    std::expected<ToolCommandResponse<std::optional<std::vector<context::Diagnostic>>>, IdeCommandError>>
invoke_get_diagnostics(chat::AgentContext context, std::optional<std::string> uri,
                       std::optional<framework::tool::EditorRange> range);

// {"uri": uri}: a document's address, a list of them, or "" for every document the IDE holds.
boost::asio::awaitable<std::expected<
    ToolCommandResponse<std::optional<std::vector<framework::tool::GetDiagnosticsRightResult>>>, IdeCommandError>>
invoke_get_diagnostics_by_uri(chat::AgentContext context, boost::json::value uri);

}  // namespace corvo::ide_command
