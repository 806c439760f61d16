// Sub-agents of a new v3 session through corvo-host and the real library: the IDE picks the VOND
// Coder, whose model may hand work to its Search Agent through the "Task" tool. The gateway stand-in
// serves a catalogue without application switches and answers each "llm_raw_chat" request by the
// side it comes from: the parent's turn, or a Search Agent's own run.
#include "session_host.hpp"
#include "sealed_payload.hpp"

#include "http/mock_backend.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;
using http_test::MockBackend;
using http_test::RecordedRequest;
using http_test::Step;

const std::string subagent_seal_key(64, 'c');
constexpr std::string_view subagent_raw_chat_path = "/api/ide/v2/llm_raw_chat";
constexpr std::string_view subagent_catalogue_path = "/api/ide/v1/get_detail_param";

std::string subagent_sse_of(const std::string& name, const json::value& data) {
    return "event: " + name + "\ndata: " + json::serialize(data) + "\n\n";
}

// An answer of text and tool calls ({id, name, arguments} each), ended as a model ends it.
Step subagent_answer(const std::string& text, const json::array& calls = {}) {
    std::vector<std::string> events;
    if (!text.empty()) events.push_back(subagent_sse_of("output", json::object{{"response", text}}));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i].as_object();
        json::object call{{"index", i},
                          {"id", c.at("id")},
                          {"type", "function"},
                          {"function_call", {{"name", c.at("name")}, {"arguments", json::serialize(c.at("arguments"))}}}};
        events.push_back(subagent_sse_of("output", json::object{{"response", ""}, {"tool_calls", json::array{std::move(call)}}}));
    }
    events.push_back(subagent_sse_of("token_usage", json::object{{"name", "token_usage"},
                                                        {"prompt_tokens", 100},
                                                        {"completion_tokens", 10},
                                                        {"total_tokens", 110}}));
    events.push_back(subagent_sse_of("done", json::object{{"finish_reason", calls.empty() ? "stop" : "tool_calls"}}));
    return http_test::sse(std::move(events));
}

// The parent's call of its Search Agent with `query` (and the language to answer in, when given).
json::object task_call(const std::string& id, const std::string& query, const std::string& language = "") {
    json::object arguments{{"subagent_type", "search"}, {"description", "Look around"}, {"query", query}};
    if (!language.empty()) arguments["response_language"] = language;
    return json::object{{"id", id}, {"name", "Task"}, {"arguments", std::move(arguments)}};
}
const Step subagent_finished = subagent_answer("", {json::object{{"id", "call_finish_9"}, {"name", "finish"}, {"arguments", {{"summary", "done"}}}}});

// One raw chat as the stand-in saw it, with its sealed message list opened.
struct Chat {
    RecordedRequest request;
    std::string messages;
};

// The gateway: the catalogue, and each raw chat answered by `script` with the side it comes from (the
// parent's turn, or a Search Agent's own run), its number on that side from 0 and its opened text;
// every other call gets an empty object.
class SubagentGateway {
public:
    using Script = std::function<Step(bool sub_agent, std::size_t n, const std::string& text)>;
    explicit SubagentGateway(Script script) : script_(std::move(script)) {
        // The VOND Coder runs a model's development build.
        json::array details{json::object{{"model_name", "model-a__dev"}}, json::object{{"model_name", "model-a__v2"}}};
        json::object config{{"config_name", "config-a"},
                            {"usage", "chat_completion"},
                            {"is_default", true},
                            {"display_config", {{"display_name", "config-a"}}},
                            {"extra_config", json::serialize(json::object{{"native_function_call", true}})},
                            {"model_detail_list", std::move(details)},
                            {"config_source", 1}};
        catalogue_ = json::serialize(json::object{{"config_info_list", json::array{std::move(config)}}});
        backend_.route([this](const RecordedRequest& r) -> std::optional<Step> {
            const auto path = std::string_view(r.target).substr(0, r.target.find('?'));
            if (path == subagent_catalogue_path) return http_test::json_reply(200, catalogue_);
            if (path != subagent_raw_chat_path) return http_test::json_reply(200, "{}");
            if (r.body.find(R"("config_name":"title_generation")") != std::string::npos) return subagent_answer("A title");
            const bool sub = is_sub_agent(r);
            return script_(sub, (sub ? sub_chats_ : parent_chats_).fetch_add(1), r.body + "\n" + opened_payload(r, subagent_seal_key));
        });
    }
    std::string url() const { return backend_.url(); }
    MockBackend& backend() { return backend_; }
    // The raw chats of one side, in arrival order.
    std::vector<Chat> chats(bool sub_agent) const {
        std::vector<Chat> out;
        for (auto& r : backend_.requests())
            if (std::string_view(r.target).substr(0, r.target.find('?')) == subagent_raw_chat_path &&
                r.body.find(R"("config_name":"title_generation")") == std::string::npos && is_sub_agent(r) == sub_agent) {
                std::string text = opened_payload(r, subagent_seal_key);
                out.push_back({std::move(r), std::move(text)});
            }
        return out;
    }

private:
    static bool is_sub_agent(const RecordedRequest& r) { return r.body.find(R"("agent_type":"search")") != std::string::npos; }

    Script script_;
    std::string catalogue_;
    std::atomic<std::size_t> parent_chats_ = 0;
    std::atomic<std::size_t> sub_chats_ = 0;
    MockBackend backend_;
};

// corvo-host on a workspace with the gateway; a project and a new session of the VOND Coder.
class Host : public WorkspaceHost {
public:
    explicit Host(const SubagentGateway& gateway, std::map<std::string, std::string> env = {})
        : WorkspaceHost(Options{.gateway_url = gateway.url(),
                                .seal_key = subagent_seal_key,
                                .notes = "first line\n",
                                .agent_type = "vond_coder",
                                .env = std::move(env)}) {}
};

// The kinds of the replies, joined by commas.
std::string subagent_kinds(const std::vector<json::object>& replies) {
    std::string out;
    for (const auto& kind : kinds(replies)) out += (out.empty() ? "" : ",") + kind;
    return out;
}
std::string last_kind(const std::vector<json::object>& replies) {
    const std::string all = subagent_kinds(replies);
    return all.substr(all.rfind(',') == std::string::npos ? 0 : all.rfind(',') + 1);
}

// The names of the tools a request offered.
std::vector<std::string> offered_tools(const Chat& chat) {
    std::vector<std::string> out;
    const auto body = json::parse(chat.request.body);
    for (const auto& tool : body.at("tools").as_array())
        out.push_back(std::string(tool.at("function").at("name").as_string()));
    return out;
}
// The description a request gives of one tool; empty when it offers no such tool.
std::string description_of(const Chat& chat, std::string_view tool) {
    const auto body = json::parse(chat.request.body);
    for (const auto& t : body.at("tools").as_array())
        if (t.at("function").at("name") == json::value(tool)) return std::string(t.at("function").at("description").as_string());
    return "";
}
// The text of a request's first message of `role` (or its last, with `last`).
std::string message_of(const Chat& chat, std::string_view role, bool last = false) {
    const auto messages = json::parse(chat.messages);
    std::string out;
    if (!messages.is_array()) return out;
    for (const auto& m : messages.as_array()) {
        if (m.at("role") != json::value(role)) continue;
        out.clear();
        for (const auto& part : m.at("content").as_array())
            if (const auto* t = part.as_object().if_contains("text"); t && t->is_string()) out += t->as_string();
        if (!last) break;
    }
    return out;
}
bool offers(const Chat& chat, std::string_view tool) {
    const auto tools = offered_tools(chat);
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

// The model's Task calls that a request holds, in its order: each call's query and the text of the
// last result recorded for it (the call's notice comes first, the sub-agent's answer after it).
struct TaskResult {
    std::string query;
    std::string text;
};
std::vector<TaskResult> task_results(const Chat& chat) {
    std::vector<std::string> ids;
    std::map<std::string, TaskResult> by_id;
    const auto messages = json::parse(chat.messages);
    if (!messages.is_array()) return {};
    for (const auto& m : messages.as_array()) {
        const auto& message = m.as_object();
        if (const auto* calls = message.if_contains("tool_calls"); calls && calls->is_array())
            for (const auto& call : calls->as_array()) {
                const auto& function = call.at("function_call");
                if (function.at("name") != "Task") continue;
                const auto arguments = json::parse(function.at("arguments").as_string());
                const std::string id(call.at("id").as_string());
                if (by_id.contains(id)) continue;  // the same call shown again
                ids.push_back(id);
                by_id[id].query = std::string(arguments.at("query").as_string());
            }
        const auto* id = message.if_contains("tool_call_id");
        if (message.at("role") != "tool" || !id || !id->is_string()) continue;
        const auto found = by_id.find(std::string(id->as_string()));
        if (found == by_id.end()) continue;
        found->second.text.clear();
        for (const auto& part : message.at("content").as_array())
            if (const auto* t = part.as_object().if_contains("text"); t && t->is_string()) found->second.text += t->as_string();
    }
    std::vector<TaskResult> out;
    for (const auto& id : ids) out.push_back(by_id[id]);
    return out;
}

constexpr std::string_view user_text = "where are my notes kept";
const std::string timed_out =
    "<toolcall_status>failed</toolcall_status>\n<toolcall_result>\ntask execution timed out\n</toolcall_result>";

// The VOND Coder's call of the Task tool runs the Search Agent: the sub-agent makes its own request,
// with its own tools and without the Task tool, and its final answer is the call's result in the
// parent's next request; the turn then finishes.
TEST(V3SubAgent, ATaskCallRunsTheSearchAgentAndItsAnswerIsTheCallsResult) {
    SubagentGateway gateway([](bool sub_agent, std::size_t n, const std::string&) {
        if (sub_agent) return subagent_answer("SUMMARY-ONE: the notes are in notes.txt at the root");
        return n == 0 ? subagent_answer("Asking the search agent.", {task_call("call_task_1", "find the notes file", "French")})
                      : subagent_finished;
    });
    Host host(gateway);
    auto replies = host.chat("u1", std::string(user_text));
    ASSERT_FALSE(replies.empty()) << host.tail();
    EXPECT_EQ(last_kind(replies), "done") << subagent_kinds(replies) << "\n" << host.tail();
    EXPECT_NE(subagent_kinds(replies).find("agent_call"), std::string::npos) << subagent_kinds(replies);
    EXPECT_EQ(host.one("SELECT agent_process_support FROM chat_session"), "v3");

    const auto parent = gateway.chats(false);
    const auto sub = gateway.chats(true);
    ASSERT_EQ(parent.size(), 2u) << host.tail();
    ASSERT_EQ(sub.size(), 1u) << host.tail();
    // The Task tool names the Search Agent to the model, with the tools it may use.
    const std::string task = description_of(parent[0], "Task");
    EXPECT_NE(task.find("- search: "), std::string::npos) << task;
    EXPECT_NE(task.find("(Tools: SearchCodebase, Glob, LS, Grep, Read)"), std::string::npos) << task;
    // The Search Agent's request is its own: its system prompt, and its instruction (the call's query
    // with the language asked for) as the user's message.
    const std::string system = message_of(sub[0], "system");
    EXPECT_EQ(system.find("You are a search sub-agent."), 0u) << system;
    EXPECT_NE(message_of(parent[0], "system"), system);
    const std::string instruction = message_of(sub[0], "user", true);
    EXPECT_NE(instruction.find("find the notes file\n\nRespond in French."), std::string::npos) << sub[0].messages;
    // The Search Agent's own tools: it reads and searches, and hands nothing on.
    for (const char* tool : {"Read", "Grep", "Glob"}) EXPECT_TRUE(offers(sub[0], tool)) << tool;
    for (const char* tool : {"Task", "finish", "RunCommand", "Write"}) EXPECT_FALSE(offers(sub[0], tool)) << tool;

    const auto results = task_results(parent[1]);
    ASSERT_EQ(results.size(), 1u) << parent[1].messages;
    EXPECT_EQ(results[0].query, "find the notes file");
    EXPECT_NE(results[0].text.find("SUMMARY-ONE: the notes are in notes.txt at the root"), std::string::npos)
        << results[0].text;
    // The sub-agent's plain-text answer ends its run as a finish, not as a call of a tool it lacks.
    EXPECT_EQ(parent[1].messages.find("is not available in given tool list"), std::string::npos) << parent[1].messages;
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    EXPECT_EQ(host.finish(), 0);
}

// Two Task calls in one answer run as a batch of two sub-agents, and a sub-agent that stalls past the
// batch's time-out is answered "task execution timed out" while its sibling's answer comes through;
// either way the parent's next request holds one result per call and the turn goes on to its end.
TEST(V3SubAgent, TwoTaskCallsInOneTurnEachGetTheirAnswerAndAStalledOneTimesOut) {
    struct Case {
        const char* what;
        bool first_stalls;
        std::vector<std::string> expected;  // the two results, in either order
    } cases[] = {
        {"both answer", false, {"SUMMARY-0", "SUMMARY-1"}},
        {"the first to ask stalls", true, {"SUMMARY-1", timed_out}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SubagentGateway gateway([&c](bool sub_agent, std::size_t n, const std::string&) {
            if (!sub_agent)
                return n == 0 ? subagent_answer("Asking twice.", {task_call("call_task_a", "find the notes"),
                                                         task_call("call_task_b", "find the readme")})
                              : subagent_finished;
            if (n == 0 && c.first_stalls)
                return http_test::sse({subagent_sse_of("output", json::object{{"response", "Looking"}})}, Step::End::stall);
            return subagent_answer("SUMMARY-" + std::to_string(n));
        });
        // A short time-out; the answering sibling needs far less.
        Host host(gateway, {{"VEMO_V3_CONCURRENT_TASK_TIMEOUT", "4"}});
        auto replies = host.chat("u1", std::string(user_text));
        ASSERT_FALSE(replies.empty()) << host.tail();
        EXPECT_EQ(last_kind(replies), "done") << subagent_kinds(replies) << "\n" << host.tail();

        const auto parent = gateway.chats(false);
        ASSERT_EQ(parent.size(), 2u) << host.tail();
        // One request per sub-agent, with the sub-agents' instructions: a stopped one asks nothing more.
        const auto sub = gateway.chats(true);
        ASSERT_EQ(sub.size(), 2u) << host.tail();
        std::set<std::string> instructions;
        for (const auto& chat : sub)
            for (const char* query : {"find the notes", "find the readme"})
                if (message_of(chat, "user", true).find(query) != std::string::npos) instructions.insert(query);
        EXPECT_EQ(instructions, (std::set<std::string>{"find the notes", "find the readme"})) << sub[0].messages;
        const auto results = task_results(parent[1]);
        ASSERT_EQ(results.size(), 2u) << parent[1].messages;
        std::set<std::string> queries;
        for (const auto& r : results) queries.insert(r.query);
        EXPECT_EQ(queries, (std::set<std::string>{"find the notes", "find the readme"}));
        for (const auto& expected : c.expected) {
            const auto holds = [&expected](const TaskResult& r) { return r.text.find(expected) != std::string::npos; };
            EXPECT_EQ(std::count_if(results.begin(), results.end(), holds), 1) << expected << "\n" << parent[1].messages;
        }
        // The stalled sub-agent's request is let go when its time is up.
        if (c.first_stalls) {
            EXPECT_EQ(gateway.backend().wait_for_disconnects(1), 1u);
        }
        EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
        EXPECT_EQ(host.finish(), 0);
    }
}

std::string v3_subagent_file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The VOND Coder's ExitPlanMode: the plan streams into its document under ".vemo/documents" and the
// call waits for the user; approved, the document is the call's one change and the model is told the
// plan was approved.
TEST(V3SubAgent, AnApprovedPlanIsKeptInItsDocumentAndTheModelIsToldSo) {
    const json::object plan_call{{"id", "call_plan_1"},
                                 {"name", "ExitPlanMode"},
                                 {"arguments", {{"title", "Roll out"}, {"plan", "# Plan\n1. read\n2. change\n"}}}};
    SubagentGateway gateway([&](bool, std::size_t n, const std::string&) {
        return n == 0 ? subagent_answer("Here is the plan.", {plan_call}) : subagent_finished;
    });
    Host host(gateway);
    const std::string stream = host.start("u1", "plan the roll-out");
    ASSERT_FALSE(stream.empty()) << host.tail();
    std::optional<json::object> held;
    auto replies = host.read(stream, [&](const json::object& r) {
        const auto* data = r.at("data").if_object();
        const auto* event = data ? data->if_contains("event") : nullptr;
        if (!event || *event != "plan_item") return false;
        const auto& payload = data->at("payload").as_object();
        const auto* info = payload.if_contains("confirm_info");
        if (!info || !info->is_object() || info->as_object().if_contains("confirm_status") == nullptr ||
            info->at("confirm_status") != "unconfirmed")
            return false;
        held = payload;
        return true;
    });
    ASSERT_TRUE(held) << subagent_kinds(replies) << "\n" << host.tail();
    EXPECT_EQ(held->at("tool_call_info").at("name"), "ExitPlanMode") << json::serialize(*held);
    const auto document = host.workspace() / ".vemo" / "documents" / "Roll out.md";

    const std::string task = host.one("SELECT task_id FROM task");
    auto decided = host.call("task", "send_user_decision",
                             json::object{{"task_id", task}, {"type", "tool_confirm"}, {"toolcall_id", held->at("id")},
                                          {"decision", "confirm"}});
    EXPECT_EQ(decided.at("code"), 0) << json::serialize(decided) << host.tail();
    for (auto& r : host.read(stream, [](const json::object&) { return false; })) replies.push_back(std::move(r));
    EXPECT_EQ(last_kind(replies), "done") << subagent_kinds(replies) << "\n" << host.tail();
    EXPECT_EQ(v3_subagent_file_text(document), "# Plan\n1. read\n2. change\n") << host.tail();

    const auto parent = gateway.chats(false);
    ASSERT_GE(parent.size(), 2u) << host.tail();
    EXPECT_NE(parent[1].messages.find("The user approved the plan"), std::string::npos) << parent[1].messages;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
