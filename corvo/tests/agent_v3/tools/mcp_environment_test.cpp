// RunMcp's environment over the chat context: the agent's stored MCP entries become its MCP
// configuration, the listing asks the MCP service for the call's chat, and the call knows the
// definition it was called by.
#include "domain/agent_v3/tools/mcp_environment.hpp"

#include "tool_test_support.hpp"

#include "../../support/chat_context_fake.hpp"

#include "framework/tool/tool_box.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using testing::run;
using toolcall::AgentMcpConfig;
using toolcall::McpSelectionMode;

// Flattens a configuration into one comparable line. A listed docs server with drop and rm
// disabled, followed by an excluded shell server, gives "listed: docs[drop;rm;]
// shell(excluded)[]". Relations and tools keep their order, so a reordering fails the comparison
// too.
std::string config_shown(const AgentMcpConfig& config) {
    std::string out = config.mode == McpSelectionMode::listed_only ? "listed:" : "all-but:";
    for (const auto& r : config.relations) {
        out += " " + r.server_id + (r.excluded ? "(excluded)" : "") + "[";
        for (const auto& t : r.disabled_tools) out += t + ";";
        out += "]";
    }
    return out;
}

// Leaving out the disabled tools gives no list, which is distinct from an empty list in the stored
// entry. Both end up as empty brackets in the text above.
agent::MCPServer mcp_environment_entry(std::string name, agent::McpRelationType type,
                       std::optional<std::vector<std::string>> disabled = std::nullopt) {
    return agent::MCPServer{std::move(name), type, std::move(disabled)};
}

TEST(McpEnvironment, AStoredAgentsServerEntriesBecomeItsMcpConfiguration) {
    using T = agent::McpRelationType;
    struct Case {
        std::vector<agent::MCPServer> entries;
        std::string expected;
    };
    // One whitelisted entry is enough to switch the mode to listed only, even next to a
    // blacklisted one. With no entries, or with blacklisted ones alone, every server not excluded
    // stays allowed. A blacklisted entry is kept as an excluded relation in either mode.
    const std::vector<Case> cases = {
        {{}, "all-but:"},
        {{mcp_environment_entry("docs", T::Whitelist, std::vector<std::string>{"drop", "rm"}), mcp_environment_entry("shell", T::Blacklist)},
         "listed: docs[drop;rm;] shell(excluded)[]"},
        {{mcp_environment_entry("shell", T::Blacklist, std::vector<std::string>{})}, "all-but: shell(excluded)[]"},
    };
    for (const auto& c : cases) {
        agent::Agent stored;
        stored.mcp_list = c.entries;
        EXPECT_EQ(config_shown(agent_mcp_config_of(stored)), c.expected);
    }
}

// A chat whose turn runs for an agent record (none: a built-in agent).
class AgentChat final : public corvo::testing::ChatContextEntityFake {
public:
    explicit AgentChat(std::optional<agent::Agent> record) : record_(std::move(record)) {}
    // The record is encoded on each request, so the environment has to read the agent from its
    // definition form and cannot take the typed record directly.
    std::optional<agent::AgentDefinition> agent_definition() const override {
        if (!record_) return std::nullopt;
        return json::encode(*record_);
    }

private:
    std::optional<agent::Agent> record_;
};

// Notes which configuration each listing was asked with. The turn is read inside the call, so the
// text reflects what the environment passed on and not what the test put in.
class RecordingMcpService final : public toolcall::McpService {
public:
    std::vector<std::string> seen;

    boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> list_mcp_tools(
        const toolcall::McpTurn& turn) override {
        // Present when the agent has a record of its own and absent for a built-in one; the suffix
        // makes that difference visible in the recorded text.
        auto listed = turn.listed_agent_mcp_config();
        seen.push_back(config_shown(turn.agent_mcp_config()) + (listed ? " (listed given)" : ""));
        // One fixed server, so that a listing which really went through the service can be
        // recognised by its id.
        co_return std::vector<toolcall::AgentExtension>{{"srv", "Srv", std::nullopt, {}}};
    }
    boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> list_mcp_servers(
        toolcall::ListAgentExtensionParams, const toolcall::McpTurn&) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> cap_mcp_tools(
        std::optional<std::vector<toolcall::AgentExtension>> servers, const toolcall::McpTurn&,
        AgentMcpConfig) override {
        co_return servers;
    }
};

TEST(McpEnvironment, TheListingAsksForTheCallsChatAndTheCallKnowsItsDefinition) {
    auto service = std::make_shared<RecordingMcpService>();
    McpEnvironmentFactory environments = mcp_environments(service);

    // No chat in the call: nothing is listed and the service is not asked.
    framework::tool::ToolContext bare;
    // The missing chat is told apart from an empty listing: the result is no value, and the
    // service's record stays empty.
    EXPECT_EQ(run(environments(bare)->list_mcp_tools()), std::nullopt);
    EXPECT_EQ(environments(bare)->called_definition(), std::nullopt);
    EXPECT_TRUE(service->seen.empty());

    agent::Agent custom;
    custom.mcp_list = {mcp_environment_entry("docs", agent::McpRelationType::Whitelist)};
    // The built-in agent runs first and the custom one second. The expected record further down
    // relies on that order.
    for (std::optional<agent::Agent> record : {std::optional<agent::Agent>(), std::optional<agent::Agent>(custom)}) {
        framework::tool::ToolContext call;
        // Declared with the shared interface type because the extensions are looked up by type;
        // the same explicit type is used to store it.
        chat::SharedChatContextEntity chat = std::make_shared<AgentChat>(record);
        call.extensions->set_global<chat::SharedChatContextEntity>(chat);
        auto listed = run(environments(call)->list_mcp_tools());
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->front().id, "srv");
    }
    // Exactly two requests, so the calls without a chat added none. The built-in agent falls to
    // "all-but" with nothing excluded, and the custom agent's single whitelisted server gives the
    // listed mode.
    EXPECT_EQ(service->seen, (std::vector<std::string>{"all-but:", "listed: docs[] (listed given)"}));

    // A fresh context with no chat: knowing the called definition depends only on the definition
    // stored in the call.
    framework::tool::ToolContext call;
    framework::tool::ToolDefinition called{"mcp_docs_search", "search", "run_mcp", std::nullopt,
                                           framework::tool::tag::Mcp{"srv", "search"}, bj::object{}};
    call.extensions->set_global<framework::tool::ToolDefinition>(called);
    auto definition = environments(call)->called_definition();
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->name, "mcp_docs_search");
    // The server and tool names inside the tag must survive, since the definition's own name is a
    // single combined string.
    EXPECT_EQ(definition->tag, framework::tool::ToolDefinitionTag(framework::tool::tag::Mcp{"srv", "search"}));
}

}  // namespace
}  // namespace corvo::agent_v3::tools
