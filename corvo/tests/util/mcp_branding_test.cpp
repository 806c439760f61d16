/*
 * Checks two conversions of stored settings: a database row that links an MCP server to an agent,
 * and the configuration that puts brand names back into text. The row tests feed in type and tool
 * texts and compare the resulting server or error. The brand tests use a fake source whose answer
 * is set before each load, run the load on the shared runtime and block for its result.
 */
#include "domain/agent/mcp_server_relation.hpp"
#include "infrastructure/branding/mask_brand.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace corvo {
namespace {

namespace bj = boost::json;

// Just the type and the tool list vary between cases. The server id is fixed because the
// conversion is expected to use it as the server's name.
dal::model::McpServerAgentRelation row(std::string type, std::string tools) {
    dal::model::McpServerAgentRelation r;
    r.id = 7;
    r.mcp_server_id = "server-1";
    r.agent_id = "agent-1";
    r.type = std::move(type);
    r.disabled_tools = std::move(tools);
    return r;
}

TEST(McpServerRelation, RowConversion) {
    using agent::McpRelationType;
    using Tools = std::optional<std::vector<std::string>>;
    struct Case {
        const char* type;
        const char* tools;
        McpRelationType expected_type;
        Tools expected_tools;
    };
    // A list that cannot be read in full counts as no list: one number among the strings, or text
    // after the closing bracket, gives nullopt and not an error. An empty array stays an empty
    // list, distinct from null, and duplicates are kept.
    const Case cases[] = {
        {"whitelist", "null", McpRelationType::Whitelist, std::nullopt},
        {"whitelist", "[]", McpRelationType::Whitelist, std::vector<std::string>{}},
        {"blacklist", " [\"a\", \"b\", \"a\"] ", McpRelationType::Blacklist, std::vector<std::string>{"a", "b", "a"}},
        {"blacklist", "[\"\"]", McpRelationType::Blacklist, std::vector<std::string>{""}},
        {"whitelist", "", McpRelationType::Whitelist, std::nullopt},
        {"whitelist", "not json", McpRelationType::Whitelist, std::nullopt},
        {"whitelist", "[\"a\", 1]", McpRelationType::Whitelist, std::nullopt},
        {"whitelist", "[\"a\"] x", McpRelationType::Whitelist, std::nullopt},
        {"whitelist", "{\"a\":1}", McpRelationType::Whitelist, std::nullopt},
    };
    for (const auto& c : cases) {
        auto server = agent::mcp_server_from_relation(row(c.type, c.tools));
        ASSERT_TRUE(server) << c.tools;
        EXPECT_EQ(server->name, "server-1");
        EXPECT_EQ(server->type_, c.expected_type) << c.tools;
        EXPECT_EQ(server->disabled_tools, c.expected_tools) << c.tools;
    }
    // The type is matched exactly, with no trimming or case folding. The tool text is invalid as
    // well, yet the error speaks of the type alone.
    for (const char* bad : {"Whitelist", "WHITELIST", " whitelist", "blacklist ", "", "allow"}) {
        auto server = agent::mcp_server_from_relation(row(bad, "not even json"));
        ASSERT_FALSE(server) << bad;
        EXPECT_EQ(server.error(), "Failed to parse MCPServerType '" + std::string(bad) + "': Matching variant not found");
    }
    for (auto t : {McpRelationType::Whitelist, McpRelationType::Blacklist})
        EXPECT_EQ(agent::mcp_server_type_from_str(agent::mcp_server_type_as_str(t)), t);
    // The JSON form is the value name; the stored form is refused there.
    auto decoded = json::from_text<agent::MCPServer>(R"({"name":"s","type_":"whitelist"})");
    // Valid JSON with the lower-case stored name, so it is the enum value that makes decoding
    // fail.
    EXPECT_FALSE(decoded);
}

class FakeSource final : public branding::MbConfigSource {
public:
    // Each test sets this before it calls load; the fetch returns whatever is stored at that
    // moment.
    std::expected<branding::MbConfig, std::string> answer;
    boost::asio::awaitable<std::expected<branding::MbConfig, std::string>> fetch_mb_config() override { co_return answer; }
};

// Blocks until the coroutine is done, so the source passed by reference outlives its use on the
// runtime's thread.
std::optional<branding::MbConfig> load(FakeSource& source, std::string name) {
    return boost::asio::co_spawn(base::task_runtime().executor(), branding::load_mask_brand_config(source, std::move(name)),
                                 boost::asio::use_future)
        .get();
}

TEST(MaskBrand, LoadByConfigurationName) {
    FakeSource source;
    branding::MbConfig on{true, {"chat", "plan"}, {}};
    source.answer = on;
    EXPECT_EQ(load(source, "chat"), on);  // listed, even with no rules
    EXPECT_EQ(load(source, "Chat"), std::nullopt);
    source.answer = branding::MbConfig{false, {"chat"}, {{"B", "A"}}};
    EXPECT_EQ(load(source, "chat"), std::nullopt);
    source.answer = branding::MbConfig{true, {}, {{"B", "A"}}};
    EXPECT_EQ(load(source, "chat"), std::nullopt);
    // A failed fetch looks the same to the caller as a disabled configuration: no value, and no
    // error passed on.
    source.answer = std::unexpected(std::string("ide not reachable"));
    EXPECT_EQ(load(source, "chat"), std::nullopt);

    // Missing lists become empty and an unknown key is ignored, so a partial section still loads.
    auto section = json::from_text<branding::MbConfig>(R"({"enable":true,"extra":1})");
    ASSERT_TRUE(section);
    EXPECT_EQ(*section, (branding::MbConfig{true, {}, {}}));
    // Rules apply in order, each to the result of the one before. The first turns the text into "X
    // builds X tools"; the last then finds "X b", which the input did not contain, and gives
    // "Zuilds X tools".
    EXPECT_EQ(branding::unmask_brand_text("Acme builds Acme tools", {{"X", "Acme"}, {"Y", ""}, {"", "tools"}, {"Z", "X b"}}),
              "Zuilds X tools");
}

}  // namespace
}  // namespace corvo
