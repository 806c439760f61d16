#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

#include "infrastructure/tracing/drelm_bridge.hpp"

namespace corvo::agent_v3 {

namespace bj = boost::json;
using framework::core::AgentError;

namespace {

// The updates of one streamed call as the tool reads them.
class UpdateStream final : public framework::tool::ArgumentStream {
public:
    explicit UpdateStream(framework::llm::ToolCallUpdates updates) : updates_(std::move(updates)) {}

    boost::asio::awaitable<std::optional<framework::tool::ArgumentSnapshot>> next() override {
        std::optional<framework::ToolCall> call = co_await updates_.recv();
        if (!call) co_return std::nullopt;
        framework::tool::ArgumentSnapshot snapshot;
        snapshot.id = std::move(call->id);
        snapshot.name = std::move(call->function.name);
        snapshot.arguments = std::move(call->function.arguments);
        co_return snapshot;
    }

private:
    framework::llm::ToolCallUpdates updates_;
};

std::string text_member(const bj::value& arguments, std::string_view key, bool& present) {
    present = false;
    const auto* o = arguments.if_object();
    const auto* v = o ? o->if_contains(key) : nullptr;
    if (!v || !v->is_string()) return {};
    present = true;
    return std::string(v->get_string());
}

// The server of a run_mcp call whose arguments already read as one (server and tool named).
std::string mcp_server_of(const bj::value& arguments) {
    bool has_server = false, has_tool = false;
    std::string server = text_member(arguments, "server_name", has_server);
    text_member(arguments, "tool_name", has_tool);
    return has_server && has_tool ? server : std::string();
}

// The v3 agent's internal error as its text shows it.
std::unexpected<std::string> failure(std::string text) { return std::unexpected("Internal error: " + std::move(text)); }

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> execute_streaming_tool_call(
    std::shared_ptr<const ToolcallExecutionContext> ctx, framework::ToolCall tool_call,
    framework::llm::ToolCallUpdates updates) {
    auto& services = *ctx->services;
    const std::string name = tool_call.function.name;
    const bj::value& arguments = tool_call.function.arguments;

    std::string mcp_server;
    if (name == "run_mcp") mcp_server = mcp_server_of(arguments);
    std::optional<std::string> skill;
    if (name == "Skill") {
        bool present = false;
        std::string value = text_member(arguments, "name", present);
        if (present) skill = std::move(value);
    }

    // An agent without a name map runs the called names as they are.
    static const framework::tool::DefinitionsMap no_names;
    std::optional<std::string> resolved;
    if (auto mapped = framework::tool::resolve_tool_name(ctx->tool_names ? *ctx->tool_names : no_names, name))
        resolved = std::move(*mapped);
    const bool present = ctx->tool_box && resolved && ctx->tool_box->contains(*resolved);

    if (present && name != "finish" && name != "agent_finish") {
        run_policy::RunModeResolution auto_run = co_await services.resolve_auto_run_config(ctx->chat, name);
        StreamingStartReport report;
        report.tool_name = name;
        report.mcp_server_name = mcp_server;
        report.skill_name = skill;
        report.auto_run = std::move(auto_run);
        services.report_streaming_start(std::move(report));
    }
    if (!resolved) co_return std::expected<void, std::string>{};
    if (!ctx->tool_box) co_return failure("Toolbox is not initialized");
    if (!present) co_return std::expected<void, std::string>{};

    // The record the call's execution will run under: a streamed tool and its final call key
    // their per-call state (first-frame texts, snapshot entries) by one call id.
    auto built = co_await ctx->repository->create_tool_call_record(tool_call);
    if (!built) co_return failure(built.error().text());
    ToolCallModel record = std::move(*built);
    record.agent_run_id = ctx->agent.agent_run_id;

    tracing::TracingSpan span("execute_streaming_tool_call", "corvo::domain::agent_v3::service::toolcall",
                              tracing::Level::info);
    auto root = co_await services.is_root_agent_run();
    if (!root) co_return failure(root.error().text());

    framework::tool::BaseToolContext base;
    if (!ctx->agent.chat_session_id.empty()) base.session_id = ctx->agent.chat_session_id;
    if (!ctx->agent.user_message_id.empty()) base.message_id = ctx->agent.user_message_id;
    base.extensions = ctx->extensions;
    V3ToolCallContext call_context;
    call_context.current_result = current_toolcall_result(record.state);
    call_context.record = std::move(record);
    call_context.agent_id = ctx->agent.agent_id;
    call_context.agent_run_id = ctx->agent.agent_run_id;
    call_context.is_root_run = *root;
    attach_v3_tool_call_context(base, std::move(call_context));

    auto tool = ctx->tool_box->get(*resolved);
    if (!tool) co_return failure(tool.error().text());
    framework::tool::ToolContext context = framework::tool::ToolContext::from_base(base);
    std::unique_ptr<framework::tool::ArgumentStream> stream = std::make_unique<UpdateStream>(std::move(updates));
    auto streamed = co_await (*tool)->call_stream(std::move(context), std::move(stream));
    if (!streamed) co_return failure(streamed.error().text());
    co_return std::expected<void, std::string>{};
}

framework::llm::ToolCallHandler streaming_tool_executor(std::shared_ptr<const ToolcallExecutionContext> ctx) {
    return [ctx = std::move(ctx)](framework::ToolCall first,
                                  framework::llm::ToolCallUpdates updates) -> boost::asio::awaitable<framework::llm::HandlerResult> {
        auto run = co_await execute_streaming_tool_call(ctx, std::move(first), std::move(updates));
        if (!run) co_return std::unexpected(AgentError::internal(std::move(run.error())));
        co_return framework::llm::HandlerResult{};
    };
}

}  // namespace corvo::agent_v3
