// What the model is told about a stored custom agent: on the plan loop its own prompt is part of
// the system prompt; on the v3 agent process a member stored without a unique name is still
// offered as a tool, under its id.
#include "chat_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

// The text of the request's system message.
std::string system_text(const RecordedRequest& request) {
    // A body that does not parse, or has no array of messages, gives an empty string instead of an
    // exception, so the caller's search fails and reports it as an ordinary expectation.
    json::error_code ec;
    auto body = json::parse(request.body, ec);
    if (ec || !body.is_object()) return {};
    const auto* messages = body.as_object().if_contains("messages");
    if (!messages || !messages->is_array()) return {};
    std::string out;
    for (const auto& message : messages->as_array()) {
        const auto& m = message.as_object();
        // The text of several system messages is joined in request order with nothing between
        // them; messages of other roles are skipped before their content is looked at.
        if (m.at("role") != "system") continue;
        const auto& content = m.at("content");
        // Content comes in two shapes: a plain string, or an array of parts of which those with a
        // string "text" count.
        if (content.is_string()) out += content.as_string();
        if (content.is_array())
            for (const auto& part : content.as_array())
                if (const auto* text = part.as_object().if_contains("text"); text && text->is_string())
                    out += text->as_string();
    }
    return out;
}

class CustomAgentPrompt : public ChatCli {
protected:
    // The id of an agent created over the "agent" service in the chat's data folder.
    std::string create(IpcHost& host, json::object fields) {
        // The counter sits in the fixture, so two agents created in one test go out as requests 1
        // and 2 and their replies cannot be mixed up.
        auto text = reply_of(host, ++calls_, user_request("agent", "create", std::move(fields)));
        json::error_code ec;
        auto value = json::parse(text, ec);
        EXPECT_FALSE(ec) << text;
        // The failure is recorded here without ending the test; the empty id returned is what the
        // callers assert on before they start a chat.
        if (ec || !value.is_object() || value.as_object().at("code") != 0) {
            ADD_FAILURE() << text;
            return {};
        }
        return std::string(value.at("data").at("agent_id").as_string());
    }

    int calls_ = 0;
};

TEST_F(CustomAgentPrompt, ThePlanLoopsSystemPromptCarriesTheAgentsOwnPrompt) {
    std::string agent_id;
    {
        // The host lives only inside this block, so it is gone before chat() runs and the agent
        // has to be found in the data folder, not in a running process.
        IpcHost host(HostOptions{.data_dir = data()});
        agent_id = create(host, json::object{{"name", "Poet"},
                                             {"prompt", "Answer every question as a haiku."},
                                             {"built_in_tool_list", json::array{json::object{{"value", "readonly"}}}},
                                             {"mcp_list", json::array{}},
                                             {"can_be_sub_agent", false}});
    }
    ASSERT_FALSE(agent_id.empty());
    endpoint.script({completion("Notes rest in folders.", json::array{})});
    extra_args = {"--agent", agent_id};
    auto run = chat("what is here?", {});
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out;
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 1u);
    // The first request is enough: the agent's prompt has to be there from the start of the turn.
    const std::string system = system_text(requests[0]);
    EXPECT_NE(system.find("Answer every question as a haiku."), std::string::npos) << system.substr(0, 4000);
}

TEST_F(CustomAgentPrompt, OnV3AMemberWithoutAUniqueNameIsOfferedUnderItsId) {
    // Set before chat(), which takes the road from the fixture; the test above leaves the default.
    v2_road = false;
    std::string member_id, agent_id;
    {
        IpcHost host(HostOptions{.data_dir = data()});
        member_id = create(host, json::object{{"name", "Finder"},
                                              {"description", "Finds files."},
                                              {"prompt", "You find files."},
                                              {"built_in_tool_list", json::array{json::object{{"value", "readonly"}}}},
                                              {"mcp_list", json::array{}},
                                              {"can_be_sub_agent", true}});
        // Checked before the second create, since an empty id would otherwise be stored as the
        // lead's member.
        ASSERT_FALSE(member_id.empty());
        // The member has to exist first because its id goes into "members". The lead has no tool
        // groups of its own.
        agent_id = create(host, json::object{{"name", "Lead"},
                                             {"prompt", "You lead."},
                                             {"built_in_tool_list", json::array{}},
                                             {"mcp_list", json::array{}},
                                             {"members", json::array{member_id}},
                                             {"can_be_sub_agent", false}});
    }
    ASSERT_FALSE(agent_id.empty());
    endpoint.script({completion("Nothing to find.", json::array{})});
    extra_args = {"--agent", agent_id};
    auto run = chat("find the notes", {});
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out;
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 1u);
    const auto tools = offered_tool_names(requests[0]);
    // The expected name is the prefix plus the stored id, so an id "abc" would be offered as
    // "run_agent_abc".
    EXPECT_NE(std::find(tools.begin(), tools.end(), "run_agent_" + member_id), tools.end())
        << requests[0].body.substr(requests[0].body.size() > 2000 ? requests[0].body.size() - 2000 : 0);
    // Guards against the absent unique name being used as it is, which would offer a tool with an
    // empty name.
    EXPECT_EQ(std::find(tools.begin(), tools.end(), ""), tools.end());
}

}  // namespace
}  // namespace corvo::e2e
