/*
 * Turns the chat context of a run into what the MCP tool needs: a list of usable servers and a way
 * to run one extension tool. The factory reads the chat, the run configuration and the called
 * definition from a call's extensions and builds one environment from them. Listing wraps the chat
 * in a ChatMcpTurn, which copies the request, model and agent configuration out of it for the
 * service to query. Running a tool goes to the IDE command instead and needs a request, either
 * from the run configuration or from the chat.
 */
#include "domain/agent_v3/tools/mcp_environment.hpp"

#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "framework/tool/tool_box.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace corvo::agent_v3::tools {

// One whitelisted entry is enough to switch the whole configuration to listed_only. For example, a
// whitelisted A and a blacklisted B give listed_only with two relations, B marked excluded; B
// alone gives all_but_excluded with one excluded relation; an empty list gives all_but_excluded
// with none.
toolcall::AgentMcpConfig agent_mcp_config_of(const agent::Agent& agent) {
    toolcall::AgentMcpConfig config;
    const bool listed = std::any_of(agent.mcp_list.begin(), agent.mcp_list.end(), [](const agent::MCPServer& s) {
        return s.type_ == agent::McpRelationType::Whitelist;
    });
    config.mode = listed ? toolcall::McpSelectionMode::listed_only : toolcall::McpSelectionMode::all_but_excluded;
    for (const auto& server : agent.mcp_list) {
        toolcall::AgentMcpRelation relation;
        relation.server_id = server.name;
        // An entry without a disabled list is treated as having no tool turned off.
        relation.disabled_tools = server.disabled_tools.value_or(std::vector<std::string>{});
        relation.excluded = server.type_ == agent::McpRelationType::Blacklist;
        config.relations.push_back(std::move(relation));
    }
    return config;
}

ChatMcpTurn::ChatMcpTurn(chat::SharedChatContextEntity chat) {
    // A null chat leaves the members at their defaults, so the accessors still work on such a
    // turn.
    if (!chat) return;
    context_ = chat->agent_context();
    model_ = chat->get_model_info();
    decoupled_ = chat->is_model_decoupling_enabled();
    // config_ is replaced only when the agent has a definition and that definition converts to an
    // Agent; otherwise it keeps its default value, with no error raised.
    if (auto definition = chat->agent_definition())
        if (auto stored = json::from_value<agent::Agent>(*definition)) config_ = agent_mcp_config_of(*stored);
}

std::optional<toolcall::AgentMcpConfig> ChatMcpTurn::listed_agent_mcp_config() const {
    // Gives the configuration only in listed_only mode, while agent_mcp_config() gives it in
    // either mode.
    if (config_.mode != toolcall::McpSelectionMode::listed_only) return std::nullopt;
    return config_;
}

boost::asio::awaitable<std::expected<dynamic_config::DynamicConfigData, ide_command::IdeCommandInvokeError>>
ChatMcpTurn::dynamic_config() const {
    co_return co_await dynamic_config::get_dynamic_config_with_fetch(context_);
}

boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> list_chat_mcp_tools(
    std::shared_ptr<toolcall::McpService> service, chat::SharedChatContextEntity chat) {
    if (!service || !chat) co_return std::nullopt;
    ChatMcpTurn turn(std::move(chat));
    // The turn is passed as a local of this coroutine, so the call is awaited here; returning the
    // service's awaitable unawaited would destroy the turn before the listing had run.
    co_return co_await service->list_mcp_tools(turn);
}

namespace {

namespace bj = boost::json;

class ChatMcpEnvironment final : public McpEnvironment {
public:
    ChatMcpEnvironment(std::shared_ptr<toolcall::McpService> service, chat::SharedChatContextEntity chat,
                       std::optional<chat::AgentContext> request, std::optional<framework::tool::ToolDefinition> called)
        : service_(std::move(service)), chat_(std::move(chat)), request_(std::move(request)), called_(std::move(called)) {}

    boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> list_mcp_tools() override {
        return list_chat_mcp_tools(service_, chat_);
    }

    std::optional<framework::tool::ToolDeclaration> called_definition() const override {
        // The definition is optional for a call, and its absence is reported as nothing instead of
        // an empty declaration.
        if (!called_) return std::nullopt;
        return framework::tool::ToolDeclaration{called_->name, called_->description, called_->note, called_->tag,
                                                called_->parameters};
    }

    boost::asio::awaitable<std::expected<bj::value, std::string>> run_agent_extension(
        ide_command::RunAgentExtensionParams params, std::chrono::milliseconds) override {
        // Works on a copy because the request is moved into the command below, leaving request_
        // intact for another run. The run configuration's request wins, and the chat's is used
        // only when there is none.
        std::optional<chat::AgentContext> request = request_;
        if (!request && chat_) request = chat_->agent_context();
        if (!request) co_return std::unexpected(std::string("the call has no request to run the MCP tool for"));
        auto reply = co_await ide_command::run_agent_extension_command(std::move(*request), std::move(params));
        if (!reply) co_return std::unexpected(reply.error().display());
        bj::object answer;
        // The content key is present in every answer, as null when the reply has no result or no
        // content. The isError key is added only if the reply carried the flag, so a reader can
        // tell unset from false.
        answer["content"] = reply->result && reply->result->content ? *reply->result->content : bj::value(nullptr);
        if (reply->result && reply->result->is_error) answer["isError"] = *reply->result->is_error;
        co_return bj::value(std::move(answer));
    }

private:
    std::shared_ptr<toolcall::McpService> service_;
    chat::SharedChatContextEntity chat_;
    std::optional<chat::AgentContext> request_;
    std::optional<framework::tool::ToolDefinition> called_;
};

}  // namespace

McpEnvironmentFactory mcp_environments(std::shared_ptr<toolcall::McpService> service) {
    // The closure keeps its own reference to the service and copies it into each environment, so
    // the factory can be called repeatedly.
    return [service = std::move(service)](const framework::tool::ToolContext& call) -> std::shared_ptr<McpEnvironment> {
        chat::SharedChatContextEntity chat;
        std::optional<chat::AgentContext> request;
        std::optional<framework::tool::ToolDefinition> called;
        // Each piece is looked up on its own and stays empty when absent. The environment is made
        // regardless, and a gap shows only on use: no chat means no listing, and neither chat nor
        // request means run_agent_extension fails.
        if (const auto& extensions = call.extensions) {
            if (const auto* found = extensions->try_get_global<chat::SharedChatContextEntity>()) chat = *found;
            if (const auto* config = extensions->try_get_global<V2RunTaskConfig>())
                request = config->gen_task_context.agent_context;
            if (const auto* definition = extensions->try_get_global<framework::tool::ToolDefinition>()) called = *definition;
        }
        return std::make_shared<ChatMcpEnvironment>(service, std::move(chat), std::move(request), std::move(called));
    };
}

}  // namespace corvo::agent_v3::tools
