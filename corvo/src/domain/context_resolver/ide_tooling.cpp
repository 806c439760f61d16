/*
 * Turns the IDE questions of the resolvers into tool commands and reduces the replies to plain
 * data or error text. A call awaits its command, gives back the error's display text if the
 * command failed, and otherwise moves out the reply's data. That data is itself optional, so
 * callers must tell three outcomes apart: an error, a success without data, and a success with
 * data. The implementation holds no state, which lets one shared const instance serve all callers.
 */
#include "domain/context_resolver/ide_tooling.hpp"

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

}  // namespace

std::shared_ptr<const IdeTooling> ide_bridge_tooling() {
    // Built by the first call; later calls hand out the same object.
    static const auto tooling = std::make_shared<const BridgeTooling>();
    return tooling;
}

}  // namespace corvo::context_resolver
