// A chat with a stored custom agent: the agent is created over the "agent" service in the data
// folder, then `corvo-host chat --agent ID` runs a turn with it against the scripted model, with
// the agent's tools: its member call first, its groups' tools, the MCP call, finish; and on both
// roads a call of its MCP server's tool, run by the IDE as --commands scripts it.
#include "chat_cli_fixture.hpp"

#include <algorithm>

namespace corvo::e2e {
namespace {

class CustomAgentChat : public ChatCli {
protected:
    // The reply of one "agent" request on a host over the chat's data folder.
    json::object agent_call(IpcHost& host, const std::string& method, json::value data) {
        auto text = reply_of(host, ++calls_, user_request("agent", method, std::move(data)));
        json::error_code ec;
        auto value = json::parse(text, ec);
        EXPECT_FALSE(ec) << text;
        return ec || !value.is_object() ? json::object{} : value.as_object();
    }
    // A stored agent with the groups edit, one custom member and a whitelisted MCP server; its id.
    std::string create_agent() {
        IpcHost host(HostOptions{.data_dir = data()});
        auto helper = agent_call(host, "create",
                                 json::object{{"name", "Helper"},
                                              {"unique_name", "helper"},
                                              {"description", "Looks things up."},
                                              {"prompt", "You help."},
                                              {"built_in_tool_list", json::array{json::object{{"value", "readonly"}}}},
                                              {"mcp_list", json::array{}},
                                              {"can_be_sub_agent", true}});
        EXPECT_EQ(helper.at("code"), 0) << json::serialize(helper);
        const std::string helper_id(helper.at("data").at("agent_id").as_string());
        auto mine = agent_call(
            host, "create",
            json::object{{"name", "Editor"},
                         {"prompt", "You edit the notes of this folder."},
                         {"built_in_tool_list", json::array{json::object{{"value", "edit"}}}},
                         {"mcp_list", json::array{json::object{{"name", "docs"}, {"type_", "Whitelist"}}}},
                         {"members", json::array{helper_id}},
                         {"can_be_sub_agent", false}});
        EXPECT_EQ(mine.at("code"), 0) << json::serialize(mine);
        return std::string(mine.at("data").at("agent_id").as_string());
    }

    int calls_ = 0;
};

// The turn's tools are the agent's: its member call first, its edit group's tools (the native
// variant of the update), the call of its whitelisted MCP server, finish. With native function calling the request offers the tools
// themselves: the member and MCP calls become their own definitions (none for a custom member and a
// server the IDE does not run), so the model sees the edit tools and finish only.
TEST_F(CustomAgentChat, TheTurnOffersTheStoredAgentsMembersGroupsAndMcpServer) {
    const std::string agent_id = create_agent();
    ASSERT_FALSE(agent_id.empty());
    endpoint.script({
        completion("", json::array{json::object{{"id", "call_finish_0001"}, {"name", "finish"}, {"arguments", {{"summary", "nothing to edit"}}}}}),
        completion("Done.", json::array{}),
    });
    extra_args = {"--agent", agent_id};
    auto run = chat("tidy my notes", {}, true, {{"VEMO_FORCE_NATIVE_KEEP_FINISH_TOOL", "true"}});
    const auto log = read_text(data() / "chat.log");
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(0, 20000);
    const auto at = log.find("[ChatContextEntity] tools of Editor: ");
    ASSERT_NE(at, std::string::npos) << log.substr(0, 20000);
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at),
              "[ChatContextEntity] tools of Editor: run_agent, write_to_file, edit_file_update_fc, "
              "edit_file_fast_apply, edit_file_rename, delete_file, run_mcp, finish");

    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(offered_tool_names(requests[0]), (std::vector<std::string>{"write_to_file", "update_file",
                                                                    "edit_file_fast_apply", "rename_file",
                                                                    "delete_file", "finish"}))
        << requests[0].body.substr(0, 4000);
}

// On the v3 agent process the stored agent runs as the custom agent role: its edit group's tools,
// the role's own, and its member as a sub-agent tool under the member's unique name.
TEST_F(CustomAgentChat, OnV3TheStoredAgentRunsAsTheCustomRole) {
    v2_road = false;
    const std::string agent_id = create_agent();
    ASSERT_FALSE(agent_id.empty());
    endpoint.script({completion("Nothing to tidy.", json::array{})});
    extra_args = {"--agent", agent_id};
    auto run = chat("tidy my notes", {});
    const auto log = read_text(data() / "chat.log");
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_NE(log.find("[TaskServiceV2] agent_type: custom_v3 execute_for_v3 enabled"), std::string::npos);
    EXPECT_NE(run.out.find("Nothing to tidy."), std::string::npos) << run.out;
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 1u);
    const auto tools = offered_tool_names(requests[0]);
    EXPECT_EQ(tools, (std::vector<std::string>{"DeleteFile", "SearchReplace", "Write", "GetDiagnostics", "Skill", "helper"}))
        << requests[0].body.substr(requests[0].body.size() - 1500);
}

// The IDE runs the MCP servers: --commands plays its listing of the servers asked for (the agent's
// whitelisted "docs") and its run of a tool, each answered only for the arguments it expects.
class CustomAgentMcpChat : public CustomAgentChat, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CustomAgentChat::SetUp();
        v2_road = GetParam();
        const json::object lookup{{"name", "lookup"},
                                  {"description", "Looks a word up."},
                                  {"inputSchema", {{"type", "object"},
                                                   {"properties", {{"word", {{"type", "string"}}}}},
                                                   {"required", json::array{"word"}}}}};
        const json::object listing{
            {"code", 0},
            {"data", json::array{json::object{{"id", "docs"}, {"label", "docs"}, {"tools", json::array{lookup}}}}}};
        const json::object answer{{"code", 0},
                                  {"data", {{"result", {{"content", json::array{json::object{
                                                                       {"type", "text"},
                                                                       {"text", "corvo: a word found in the docs"}}}}}}}}};
        auto cases = [](json::object when, json::object payload) {
            return json::object{{"$corvo_host", {{"reply", "cases"},
                                                 {"cases", json::array{json::object{{"when", std::move(when)},
                                                                                    {"payload", std::move(payload)}}}}}}};
        };
        std::ofstream(commands_file()) << json::serialize(json::object{
            {"kesto.common.commands.tooling.getAllAgentExtensions", cases({{"whiteList", json::array{"docs"}}}, listing)},
            {"kesto.common.commands.tooling.runAgentExtension",
             cases({{"extensionId", "docs"}, {"toolName", "lookup"}, {"args", {{"word", "corvo"}}}}, answer)}});
    }
    std::filesystem::path commands_file() const { return dir_.path() / "commands.json"; }
};

std::string mcp_road_name(const testing::TestParamInfo<bool>& info) { return info.param ? "V2" : "V3"; }

// The model is offered the agent's server's tool under its MCP name, calls it by that name, the IDE
// runs that tool of that server with the model's arguments, and its answer reaches the model.
TEST_P(CustomAgentMcpChat, TheModelCallsTheAgentsMcpToolAndGetsItsAnswer) {
    const std::string agent_id = create_agent();
    ASSERT_FALSE(agent_id.empty());
    endpoint.script({
        completion("", json::array{json::object{{"id", "call_mcp_0001"}, {"name", "mcp_docs_lookup"}, {"arguments", {{"word", "corvo"}}}}}),
        completion("Found it.", json::array{}),
    });
    extra_args = {"--agent", agent_id, "--commands", commands_file().string()};
    auto run = chat("look corvo up", {}, true);
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_NE(run.out.find("-> run_mcp docs [success]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Found it."), std::string::npos) << run.out;

    auto requests = endpoint.requests();
    std::erase_if(requests, [](const auto& r) { return r.target.find("chat/completions") == std::string::npos; });
    ASSERT_EQ(requests.size(), 2u);
    const auto offered = offered_tool_names(requests[0]);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "mcp_docs_lookup"), 1) << requests[0].body.substr(0, 4000);
    EXPECT_NE(requests[1].body.find("The MCP server responded with: "), std::string::npos) << requests[1].body;
    EXPECT_NE(requests[1].body.find("corvo: a word found in the docs"), std::string::npos) << requests[1].body;
    EXPECT_EQ(requests[1].body.find("is not available in given tool list"), std::string::npos) << requests[1].body;
    // The history shows the call under the name the model was offered.
    std::vector<std::string> called;
    const auto body = json::parse(requests[1].body);
    for (const auto& message : body.at("messages").as_array())
        if (const auto* calls = message.as_object().if_contains("tool_calls"))
            for (const auto& c : calls->as_array()) called.emplace_back(c.at("function").at("name").as_string());
    EXPECT_EQ(called, std::vector<std::string>{"mcp_docs_lookup"}) << requests[1].body;
}

INSTANTIATE_TEST_SUITE_P(Roads, CustomAgentMcpChat, testing::Values(false, true), mcp_road_name);

TEST_F(CustomAgentChat, AnAgentThatIsNotStoredIsRefused) {
    extra_args = {"--agent", "custom_000000000000000000000000"};
    auto run = chat("tidy my notes", {});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.err.find("--agent custom_000000000000000000000000: no such agent in the data folder"),
              std::string::npos)
        << run.err;
    for (const auto& request : endpoint.requests()) EXPECT_NE(request.target, "/v1/chat/completions");
}

}  // namespace
}  // namespace corvo::e2e
