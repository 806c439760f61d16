#pragma once
// The IDE commands the resolvers send ("kesto.common.commands.tooling." getDocumentByUri,
// getTextByRange, getDiagnostics), behind one interface so that tests can play the IDE. The
// bridge implementation goes through the IDE command adapter's tool-command wrapper.

#include "domain/ide_command/file_commands.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::context_resolver {

using framework::tool::EditorRange;

using ide_command::cmd_get_text_by_range;
inline constexpr std::string_view cmd_get_diagnostics = "kesto.common.commands.tooling.getDiagnostics";

using ide_command::DocumentTextRangeParams;

// Both absent: the whole workspace.
struct GetDiagnosticsParams {
    std::optional<std::string> uri;
    std::optional<EditorRange> range;
};
CORVO_JSON_RECORD(GetDiagnosticsParams, (), (uri, range))

// Failures carry the display text of the command error.
class IdeTooling {
public:
    virtual ~IdeTooling() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<ide_command::GetDocumentByUriResponse>, std::string>>
    get_document_by_uri(chat::AgentContext context, std::string file_path) const = 0;
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_text_by_range(
        chat::AgentContext context, DocumentTextRangeParams params) const = 0;
    virtual boost::asio::awaitable<std::expected<std::optional<std::vector<context::Diagnostic>>, std::string>>
    get_diagnostics(chat::AgentContext context, GetDiagnosticsParams params) const = 0;
};

// Through the IDE command bridge of the request's session.
std::shared_ptr<const IdeTooling> ide_bridge_tooling();

}  // namespace corvo::context_resolver

