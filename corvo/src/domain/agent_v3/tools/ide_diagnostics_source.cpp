/*
 * Answers the diagnostics tool by sending the IDE one command per query and turning the reply into
 * the tool's own records. The factory resolves the call's tool-call context once, when it makes
 * the source, and the source keeps the outcome, error included. Both kinds of query share one
 * coroutine, which checks that outcome before it sends anything, so a missing context surfaces as
 * a failed query and not as a missing source.
 */
#include "domain/agent_v3/tools/ide_diagnostics_source.hpp"

#include "domain/ide_command/tool_command.hpp"
#include "domain/toolcall/toolcall_context.hpp"

#include "corvo/base/json_codec.hpp"

namespace corvo::agent_v3::tools {

namespace {

namespace asio = boost::asio;
using Found = std::expected<std::vector<IdeDiagnostic>, std::string>;

class IdeDiagnosticsSource final : public DiagnosticsSource {
public:
    explicit IdeDiagnosticsSource(std::expected<toolcall::SharedToolcallContext, std::string> context)
        : context_(std::move(context)) {}

    asio::awaitable<Found> all_files() override { return ask(std::nullopt); }
    asio::awaitable<Found> document(std::string path) override { return ask(std::move(path)); }

private:
    asio::awaitable<Found> ask(std::optional<std::string> uri) {
        // The context can be absent in two ways: building it failed with a reason, or it succeeded
        // with a null pointer. Both must be ruled out before the double dereference below.
        if (!context_) co_return std::unexpected(context_.error());
        if (!*context_) co_return std::unexpected(std::string("no tool-call context"));
        boost::json::object args;
        if (uri) args["uri"] = *uri;
        auto reply = co_await ide_command::invoke_tool_command<std::optional<std::vector<context::Diagnostic>>>(
            (*context_)->request_context(), std::string(get_diagnostics_command), boost::json::value(std::move(args)));
        if (!reply) co_return std::unexpected(reply.error().display());
        // A reply that carries no data counts as no diagnostics, not as an error.
        co_return ide_diagnostics_of(std::move(reply->data).value_or(std::vector<context::Diagnostic>()));
    }

    std::expected<toolcall::SharedToolcallContext, std::string> context_;
};

}  // namespace

std::vector<IdeDiagnostic> ide_diagnostics_of(std::vector<context::Diagnostic> diagnostics) {
    std::vector<IdeDiagnostic> out;
    out.reserve(diagnostics.size());
    for (auto& d : diagnostics) {
        IdeDiagnostic item;
        item.document = std::move(d.uri);
        item.message = std::move(d.message);
        item.severity = static_cast<std::int64_t>(d.severity);
        item.start_line = static_cast<std::uint32_t>(d.range.start_line_number);
        item.start_character = static_cast<std::uint32_t>(d.range.start_column);
        item.end_line = static_cast<std::uint32_t>(d.range.end_line_number);
        item.end_character = static_cast<std::uint32_t>(d.range.end_column);
        item.source = std::move(d.source);
        out.push_back(std::move(item));
    }
    return out;
}

DiagnosticsSourceFactory ide_diagnostics_sources(LegacyContextBuilder contexts) {
    return [contexts = std::move(contexts)](const framework::tool::ToolContext& call) -> std::shared_ptr<DiagnosticsSource> {
        // The builder itself may be empty; that is stored as an error like a failed build, so the
        // factory still returns a source.
        std::expected<toolcall::SharedToolcallContext, std::string> context =
            contexts ? contexts(call) : std::unexpected(std::string("no tool-call contexts"));
        return std::make_shared<IdeDiagnosticsSource>(std::move(context));
    };
}

}  // namespace corvo::agent_v3::tools
