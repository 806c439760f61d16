// Builder turns of a new session on the v3 agent through corvo-host and the real library: the
// gateway stand-in serves a catalogue without application switches of two models (A, the default,
// and B; a summary model when asked) and answers each "llm_raw_chat" request of a turn with the
// step of the test's script; the IDE side serves a workspace folder.
#include "session_host.hpp"
#include "sealed_payload.hpp"

#include "http/mock_backend.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;
using http_test::MockBackend;
using http_test::RecordedRequest;
using http_test::Step;

const std::string v3_rows_seal_key(64, 'b');
constexpr std::string_view v3_rows_raw_chat_path = "/api/ide/v2/llm_raw_chat";
constexpr std::string_view catalogue_path = "/api/ide/v1/get_detail_param";

std::string v3_rows_sse_of(const std::string& name, const json::value& data) {
    return "event: " + name + "\ndata: " + json::serialize(data) + "\n\n";
}
std::string text_event(const std::string& text) { return v3_rows_sse_of("output", json::object{{"response", text}}); }
std::string call_event(std::size_t index, const std::string& id, const std::string& name, const json::value& arguments) {
    json::object call{{"index", index},
                      {"id", id},
                      {"type", "function"},
                      {"function_call", {{"name", name}, {"arguments", json::serialize(arguments)}}}};
    return v3_rows_sse_of("output", json::object{{"response", ""}, {"tool_calls", json::array{std::move(call)}}});
}
std::string usage_event(std::uint32_t prompt = 100, std::uint32_t completion = 10) {
    return v3_rows_sse_of("token_usage", json::object{{"name", "token_usage"},
                                              {"prompt_tokens", prompt},
                                              {"completion_tokens", completion},
                                              {"total_tokens", prompt + completion}});
}
std::string done_event(const char* reason = "stop") { return v3_rows_sse_of("done", json::object{{"finish_reason", reason}}); }
std::string error_event(int code, const std::string& message, std::optional<json::object> extra = std::nullopt) {
    json::object e{{"message", message}, {"code", code}};
    if (extra) e["extra"] = json::serialize(*extra);
    return v3_rows_sse_of("error", e);
}

// An answer of text and tool calls ({id, name, arguments} each), ended as a model ends it.
Step v3_rows_answer(const std::string& text, const json::array& calls = {}) {
    std::vector<std::string> events;
    if (!text.empty()) events.push_back(text_event(text));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i].as_object();
        events.push_back(call_event(i, std::string(c.at("id").as_string()), std::string(c.at("name").as_string()),
                                    c.at("arguments")));
    }
    events.push_back(usage_event());
    events.push_back(done_event(calls.empty() ? "stop" : "tool_calls"));
    return http_test::sse(std::move(events));
}
json::object call_of(std::string id, std::string name, json::object arguments) {
    return json::object{{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", std::move(arguments)}};
}

// One configuration of the catalogue: a model of native function calls, or the summariser.
json::object config_of(const std::string& name, const std::string& model, bool is_default,
                       const char* usage = "chat_completion", const json::object& model_settings = {}) {
    json::object detail{{"model_name", model}};
    if (!model_settings.empty()) detail["model_extra_config"] = json::serialize(model_settings);
    if (const auto* limit = model_settings.if_contains("prompt_max_tokens")) detail["prompt_max_tokens"] = *limit;
    return json::object{{"config_name", name},
                        {"usage", usage},
                        {"is_default", is_default},
                        {"display_config", {{"display_name", name}}},
                        {"extra_config", json::serialize(json::object{{"native_function_call", true}})},
                        {"model_detail_list", json::array{std::move(detail)}},
                        {"config_source", 1}};
}

// The gateway: the catalogue, the raw chats answered by `script` (request number from 0, request),
// every other call with an empty object.
class V3RowsGateway {
public:
    using Script = std::function<Step(std::size_t, const RecordedRequest&)>;
    // `model_settings`: the per-model settings of model A.
    explicit V3RowsGateway(Script script, bool with_summary_model = false, const json::object& model_settings = {})
        : script_(std::move(script)) {
        json::array configs{config_of("config-a", "model-a__v2", true, "chat_completion", model_settings),
                            config_of("config-b", "model-b__v2", false)};
        if (with_summary_model) configs.push_back(config_of("config-s", "model-summary__v2", false, "summary"));
        // No application switches: a new session takes the agent process of its default.
        catalogue_ = json::serialize(json::object{{"config_info_list", std::move(configs)}});
        backend_.route([this](const RecordedRequest& r) -> std::optional<Step> {
            const auto path = std::string_view(r.target).substr(0, r.target.find('?'));
            if (path == catalogue_path) return http_test::json_reply(200, catalogue_);
            if (path != v3_rows_raw_chat_path) return http_test::json_reply(200, "{}");
            // The session's title is asked for beside the turn.
            if (r.body.find(R"("config_name":"title_generation")") != std::string::npos) return v3_rows_answer("A title");
            const auto n = chats_.fetch_add(1);
            return script_(n, r);
        });
    }
    std::string url() const { return backend_.url(); }
    MockBackend& backend() { return backend_; }
    // The raw chats of the turns, in arrival order.
    std::vector<RecordedRequest> chats() const {
        std::vector<RecordedRequest> out;
        for (auto& r : backend_.requests())
            if (std::string_view(r.target).substr(0, r.target.find('?')) == v3_rows_raw_chat_path &&
                r.body.find(R"("config_name":"title_generation")") == std::string::npos)
                out.push_back(std::move(r));
        return out;
    }

private:
    Script script_;
    std::string catalogue_;
    std::atomic<std::size_t> chats_ = 0;
    MockBackend backend_;
};

std::string opened(const RecordedRequest& r) { return opened_payload(r, v3_rows_seal_key); }
// The request's body with its sealed message opened in place.
std::string seen(const RecordedRequest& r) { return r.body + "\n" + opened(r); }

// corvo-host on a workspace with the gateway; a project and a new session of a builder.
class V3Host : public WorkspaceHost {
public:
    // `more_commands`: further IDE commands answered by the host, by id.
    explicit V3Host(const V3RowsGateway& gateway, std::map<std::string, std::string> env = {},
                    json::object more_commands = {})
        : WorkspaceHost(Options{.gateway_url = gateway.url(),
                                .seal_key = v3_rows_seal_key,
                                .notes = "first line\nsecond line\n",
                                .agent_type = "builder",
                                .env = std::move(env),
                                .more_commands = std::move(more_commands)}) {}
};

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

// ---- the rows ----

// A new session's builder turn reads a file, changes it and finishes: the session is on v3, the tool
// items are updated in place, the file is changed and the turn ends "done".
TEST(V3Rows, ABuilderTurnReadsEditsAndFinishes) {
    std::string notes;
    V3RowsGateway gateway([&notes](std::size_t n, const RecordedRequest&) {
        switch (n) {
            case 0: return v3_rows_answer("Reading.", {call_of("call_read_1", "Read", {{"file_path", notes}})});
            case 1:
                return v3_rows_answer("", {call_of("call_edit_2", "SearchReplace",
                                           {{"file_path", notes}, {"old_str", "first line"}, {"new_str", "edited line"}})});
            default: return v3_rows_answer("", {call_of("call_finish_3", "finish", {{"summary", "edited"}})});
        }
    });
    V3Host host(gateway);
    notes = host.root() + "/notes.txt";
    auto replies = host.chat("u1", "edit my notes");
    ASSERT_FALSE(replies.empty()) << host.tail();
    EXPECT_EQ(kinds(replies).back(), "done") << joined(kinds(replies)) << "\n" << host.tail();
    EXPECT_EQ(host.one("SELECT agent_process_support FROM chat_session"), "v3");
    EXPECT_TRUE(host.logged("[TaskServiceV2] agent_type: builder_v3 execute_for_v3 enabled"));
    EXPECT_EQ(read_text(host.workspace() / "notes.txt"), "edited line\nsecond line\n");
    // Each call's item is updated in place: every event of one call carries the same item id,
    // and its last one the call's end.
    std::map<std::string, std::vector<json::object>> items;
    for (const auto& r : replies) {
        if (r.at("code") != 0 || r.at("data").at("event") != "plan_item") continue;
        const auto& payload = r.at("data").at("payload").as_object();
        const auto* info = payload.if_contains("tool_call_info");
        if (!info || !info->is_object()) continue;
        items[std::string(info->at("name").as_string())].push_back(payload);
    }
    for (const char* tool : {"Read", "SearchReplace"}) {
        ASSERT_TRUE(items.contains(tool)) << tool << "\n" << joined(kinds(replies));
        const auto& events = items[tool];
        for (const auto& e : events) EXPECT_EQ(e.at("id"), events.front().at("id")) << tool;
        const auto& last = events.back().at("tool_call_info").as_object();
        ASSERT_TRUE(last.at("result").is_object()) << json::serialize(last);
        EXPECT_EQ(last.at("result").at("status"), "success") << json::serialize(last);
    }
    auto chats = gateway.chats();
    ASSERT_GE(chats.size(), 3u) << host.tail();
    // Each request holds the result of the call before it.
    EXPECT_NE(seen(chats[1]).find("second line"), std::string::npos);
    EXPECT_NE(seen(chats[2]).find("edited line"), std::string::npos);
    // The model is told what its edit changed, not just that it ran.
    EXPECT_NE(seen(chats[2]).find("The toolcall made the following changes to the file `" + notes + "`"), std::string::npos)
        << seen(chats[2]);
    EXPECT_NE(seen(chats[2]).find("- first line\\n+ edited line"), std::string::npos) << seen(chats[2]);
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    EXPECT_EQ(host.finish(), 0);
}


// The configuration a raw chat request runs on.
std::string config_of_request(const RecordedRequest& r) {
    auto body = json::parse(r.body);
    const auto* name = body.as_object().if_contains("config_name");
    return name && name->is_string() ? std::string(name->as_string()) : "<none>";
}
Step fallback_to(const std::string& config) {
    return http_test::sse({error_event(3005, "model overloaded", json::object{{"config_name", config}})});
}
const Step finished = v3_rows_answer("", {call_of("call_finish_9", "finish", {{"summary", "done"}})});

// The model's error event 3005 names the configuration to go on with: the task resumes there, and
// the next request runs on it.
TEST(V3Rows, AFallbackErrorResumesTheTaskOnTheNamedModel) {
    V3RowsGateway gateway([](std::size_t n, const RecordedRequest&) { return n == 0 ? fallback_to("config-b") : finished; });
    V3Host host(gateway);
    auto replies = host.chat("u1", "build it");
    ASSERT_FALSE(replies.empty()) << host.tail();
    EXPECT_EQ(kinds(replies).back(), "done") << joined(kinds(replies)) << "\n" << host.tail();
    auto chats = gateway.chats();
    ASSERT_EQ(chats.size(), 2u) << host.tail();
    EXPECT_EQ(config_of_request(chats[0]), "config-a");
    EXPECT_EQ(config_of_request(chats[1]), "config-b");
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    EXPECT_EQ(host.finish(), 0);
}

// Three fallbacks in a row are taken; the fourth aborts the task with its error.
TEST(V3Rows, TheFourthFallbackInARowAbortsTheTask) {
    V3RowsGateway gateway([](std::size_t n, const RecordedRequest&) { return fallback_to(n % 2 ? "config-a" : "config-b"); });
    V3Host host(gateway);
    auto replies = host.chat("u1", "build it");
    ASSERT_FALSE(replies.empty()) << host.tail();
    const auto& last = replies.back();
    EXPECT_NE(last.at("code"), 0) << joined(kinds(replies));
    EXPECT_NE(json::serialize(last).find("exceeded maximum consecutive fallback retries (3), task execution aborted"),
              std::string::npos)
        << json::serialize(last) << "\n" << host.tail();
    EXPECT_TRUE(host.logged("exceeded maximum consecutive fallback retries (3) for config 'config-a'"));
    EXPECT_EQ(gateway.chats().size(), 4u);
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "failed");
    EXPECT_EQ(host.finish(), 0);
}

// Answers the turn cannot act on: empty answers are planned again until the failed-turn limit
// (5) is passed, then the turn fails with 991; a model error 4026 fails it as a prompt over the
// token limit; 4410 as blocked content.
TEST(V3Rows, EmptyAnswersPastTheLimitAndAPromptOverTheLimitFailTheTurn) {
    struct Case {
        const char* what;
        Step step;
        std::size_t requests;
        int code;
        std::string message;
    } cases[] = {
        {"empty", http_test::sse({usage_event(), done_event()}), 6, 991, "model respond with empty content"},
        {"4026", http_test::sse({error_event(4026, "prompt is too long")}), 1, 4000010, "prompt is too long"},
        {"4410", http_test::sse({error_event(4410, "unsafe words")}), 1, 4410,
         "Content blocked by rule: content_security, unsafe words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        V3RowsGateway gateway([&c](std::size_t, const RecordedRequest&) { return c.step; });
        V3Host host(gateway);
        auto replies = host.chat("u1", "build it");
        ASSERT_FALSE(replies.empty()) << host.tail();
        const auto& last = replies.back();
        EXPECT_EQ(last.at("code"), c.code) << json::serialize(last) << "\n" << host.tail();
        EXPECT_NE(json::serialize(last).find(c.message), std::string::npos) << json::serialize(last);
        EXPECT_EQ(gateway.chats().size(), c.requests);
        EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "failed");
        EXPECT_EQ(host.finish(), 0);
    }
}

// A call of a tool the turn did not offer is answered as a call named "unknown" with the reason in
// its result; the next request carries both and the turn goes on.
TEST(V3Rows, ACallOfAnUnofferedToolIsAnsweredAsUnknownAndTheTurnGoesOn) {
    V3RowsGateway gateway([](std::size_t n, const RecordedRequest&) {
        return n == 0 ? v3_rows_answer("Trying.", {call_of("call_bad_1", "ReadEverything", {{"path", "/"}})}) : finished;
    });
    V3Host host(gateway);
    auto replies = host.chat("u1", "build it");
    ASSERT_FALSE(replies.empty()) << host.tail();
    EXPECT_EQ(kinds(replies).back(), "done") << joined(kinds(replies)) << "\n" << host.tail();
    auto chats = gateway.chats();
    ASSERT_EQ(chats.size(), 2u) << host.tail();
    const auto second = opened(chats[1]);
    EXPECT_NE(second.find(R"("name":"unknown")"), std::string::npos) << second;
    EXPECT_NE(second.find("Tool's name ReadEverything is not available in given tool list. Can model try again with "
                          "the right toolcall? Or use tool to finish this conversation."),
              std::string::npos)
        << second;
    EXPECT_EQ(host.finish(), 0);
}

// The task id of the first tool item among the replies; empty when none came.
std::string task_id_of(const std::vector<json::object>& replies) {
    for (const auto& r : replies) {
        if (r.at("code") != 0 || r.at("data").at("event") != "plan_item") continue;
        const auto* id = r.at("data").at("payload").as_object().if_contains("task_id");
        if (id && id->is_string()) return std::string(id->as_string());
    }
    return "";
}
bool is_item_of(const json::object& reply, std::string_view tool) {
    if (reply.at("code") != 0 || reply.at("data").at("event") != "plan_item") return false;
    const auto* info = reply.at("data").at("payload").as_object().if_contains("tool_call_info");
    return info && info->is_object() && info->as_object().contains("name") && info->at("name") == json::value(tool);
}

// A model that edits by patch and reads knowledges: one answer runs a command and a patch that adds
// a file and updates another, the next asks for a knowledge by title; each call's item reaches the
// IDE, the folder changes, and the results come back in the next request.
TEST(V3Rows, APatchACommandAndAKnowledgeActOnTheFolderAndTheirResultsReachTheModel) {
    std::string root;
    V3RowsGateway gateway(
        [&root](std::size_t n, const RecordedRequest&) {
            const std::string patch = "*** Begin Patch\n*** Add File: " + root +
                                      "/added.txt\n+made by patch\n*** Update File: " + root +
                                      "/notes.txt\n-first line\n+patched line\n*** End Patch";
            switch (n) {
                case 0:
                    return v3_rows_answer("Working.", {call_of("call_run_1", "RunCommand",
                                                       {{"command", "echo from-the-shell"}, {"cwd", root}, {"blocking", true}}),
                                               call_of("call_patch_2", "ApplyPatch", {{"patch", patch}})});
                case 1: return v3_rows_answer("", {call_of("call_know_3", "Knowledge", {{"command", "get"}, {"title", "Style"}})});
                default: return finished;
            }
        },
        false, {{"replace_edit_tools_by_apply_patch", true}, {"v3_enable_knowledge_tool", true}});
    V3Host host(gateway);
    root = host.root();
    std::filesystem::create_directories(host.workspace() / ".vemo" / "knowledges" / "style");
    std::ofstream(host.workspace() / ".vemo" / "knowledges" / "style" / "SKILL.md")
        << "---\nname: Style\ndescription: how we write\n---\nTabs, never spaces.\n";
    auto replies = host.chat("u1", "patch it");
    ASSERT_FALSE(replies.empty()) << host.tail();
    EXPECT_EQ(kinds(replies).back(), "done") << joined(kinds(replies)) << "\n" << host.tail();
    EXPECT_EQ(read_text(host.workspace() / "added.txt"), "made by patch\n");
    EXPECT_EQ(read_text(host.workspace() / "notes.txt"), "patched line\nsecond line\n");
    for (const char* tool : {"RunCommand", "Knowledge"})
        EXPECT_TRUE(std::any_of(replies.begin(), replies.end(), [tool](const json::object& r) { return is_item_of(r, tool); }))
            << tool << "\n" << joined(kinds(replies));
    // The patch is shown as one item per file section, each ending in success.
    std::map<std::string, std::string> patch_items;  // name -> the last status of its item
    std::string items_seen;
    for (const auto& r : replies) {
        if (r.at("code") != 0 || r.at("data").at("event") != "plan_item") continue;
        const auto* info = r.at("data").at("payload").as_object().if_contains("tool_call_info");
        if (!info || !info->is_object()) continue;
        items_seen += json::serialize(*info) + "\n";
        const std::string id(info->at("id").as_string());
        if (!id.ends_with("-0") && !id.ends_with("-1")) continue;
        patch_items[std::string(info->at("name").as_string())] = std::string(info->at("result").at("status").as_string());
    }
    EXPECT_EQ(patch_items, (std::map<std::string, std::string>{{"write_to_file", "success"}, {"edit_file_update", "success"}}))
        << items_seen;
    auto chats = gateway.chats();
    ASSERT_EQ(chats.size(), 3u) << host.tail();
    // Both results of the first answer are in the second request.
    EXPECT_NE(seen(chats[1]).find("from-the-shell"), std::string::npos) << seen(chats[1]);
    EXPECT_NE(seen(chats[1]).find("A added.txt"), std::string::npos) << seen(chats[1]);
    EXPECT_NE(seen(chats[1]).find("M notes.txt"), std::string::npos) << seen(chats[1]);
    EXPECT_NE(seen(chats[2]).find("Tabs, never spaces."), std::string::npos) << seen(chats[2]);
    // The Knowledge tool's description offered the workspace's knowledges by title from the start.
    EXPECT_NE(seen(chats[0]).find("<available_knowledges>"), std::string::npos) << seen(chats[0]).substr(0, 4000);
    EXPECT_EQ(seen(chats[0]).find("No knowledges are available"), std::string::npos);
    EXPECT_EQ(host.finish(), 0);
}

// A message appended while the turn runs waits for the next planning step: the next request
// carries its text, and the stream opens a new turn for it.
TEST(V3Rows, AMessageAppendedMidRunIsInTheNextRequestAsANewTurn) {
    std::string notes;
    V3RowsGateway gateway([&notes](std::size_t n, const RecordedRequest&) {
        if (n > 0) return finished;
        Step slow = v3_rows_answer("Reading.", {call_of("call_read_1", "Read", {{"file_path", notes}})});
        slow.chunks[2].delay = 1500ms;  // the answer ends after the message is appended
        return slow;
    });
    V3Host host(gateway);
    notes = host.root() + "/notes.txt";
    const auto stream = host.start("u1", "read my notes");
    auto replies = host.read(stream, [](const json::object& r) { return is_item_of(r, "Read"); });
    const auto task_id = task_id_of(replies);
    ASSERT_FALSE(task_id.empty()) << joined(kinds(replies)) << "\n" << host.tail();
    auto appended = host.call("chat", "append_msg",
                              json::object{{"task_id", task_id},
                                           {"message_id", "u2"},
                                           {"decision", "newquery"},
                                           {"message", json::array{json::object{{"type", "text"},
                                                                                {"text_content", "and count its lines"}}}}});
    EXPECT_EQ(appended.at("code"), 0) << json::serialize(appended);
    auto rest = host.read(stream);
    ASSERT_FALSE(rest.empty()) << host.tail();
    const auto seen_kinds = kinds(rest);
    EXPECT_EQ(seen_kinds.back(), "done") << joined(seen_kinds) << "\n" << host.tail();
    EXPECT_NE(std::find(seen_kinds.begin(), seen_kinds.end(), "user_message"), seen_kinds.end()) << joined(seen_kinds);
    auto chats = gateway.chats();
    ASSERT_EQ(chats.size(), 2u) << host.tail();
    EXPECT_EQ(opened(chats[0]).find("and count its lines"), std::string::npos);
    EXPECT_NE(opened(chats[1]).find("and count its lines"), std::string::npos) << opened(chats[1]);
    EXPECT_EQ(host.one("SELECT message_role FROM chat_message WHERE message_id = 'u2'"), "user");
    // The turn the message interrupted is closed, not left running.
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    // The run finishes in the turn the message opened, and each answer holds its own turn's calls.
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u2'"), "completed");
    const std::string answer_of =
        "SELECT t.content FROM chat_message_task t JOIN chat_message m ON m.message_id = t.message_id "
        "WHERE m.reply_to_message_id = ";
    const std::string first_answer = host.one(answer_of + "'u1'");
    const std::string second_answer = host.one(answer_of + "'u2'");
    // The calls carry ids of their own: the first turn's read and the second turn's finish are told
    // apart by name and summary.
    const std::string read_call = R"("name":"Read")";
    const std::string finish_call = R"("summary":"done")";
    EXPECT_NE(first_answer.find(read_call), std::string::npos) << first_answer;
    EXPECT_EQ(first_answer.find(finish_call), std::string::npos) << first_answer;
    EXPECT_NE(second_answer.find(finish_call), std::string::npos) << second_answer;
    EXPECT_EQ(second_answer.find(read_call), std::string::npos) << second_answer;
    EXPECT_EQ(host.finish(), 0);
}

// A stop while the model's answer still streams, after it wrote a complete command call: the turn
// ends canceled, the answer's stream is let go, the command never gets to its side effect and no
// further request is sent.
TEST(V3Rows, AStopWhileACallStreamsCancelsTheTurnAndNothingRunsAfter) {
    std::string root;
    V3RowsGateway gateway([&root](std::size_t, const RecordedRequest&) {
        return http_test::sse({text_event("Running."),
                               call_event(0, "call_run_1", "RunCommand",
                                          json::object{{"command", "sleep 2 && echo late > after.txt"},
                                                       {"cwd", root},
                                                       {"blocking", true}}),
                               call_event(1, "call_read_2", "Read", json::object{{"file_path", root + "/notes.txt"}})},
                              Step::End::stall);
    });
    V3Host host(gateway);
    root = host.root();
    const auto stream = host.start("u1", "run it");
    auto replies = host.read(stream, [](const json::object& r) { return is_item_of(r, "RunCommand"); });
    ASSERT_FALSE(replies.empty()) << host.tail();
    auto stopped = host.call("chat", "stop_chat", json::object{{"session_id", host.session_id()}, {"user_message_id", "u1"}});
    EXPECT_EQ(stopped.at("code"), 0) << json::serialize(stopped);
    auto rest = host.read(stream);
    ASSERT_FALSE(rest.empty()) << host.tail();
    EXPECT_EQ(json::serialize(rest.back().at("data").at("payload")), R"({"status":"canceled"})")
        << json::serialize(rest.back()) << "\n" << host.tail();
    EXPECT_EQ(gateway.backend().wait_for_disconnects(1), 1u);
    // Well past the command's own two seconds.
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(std::filesystem::exists(host.workspace() / "after.txt"));
    EXPECT_EQ(gateway.chats().size(), 1u);
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "canceled");
    EXPECT_EQ(host.finish(), 0);
}

// "`command:compact`" and an instruction, for a model that compacts with a separate model: the turn
// is a compaction turn, whose plain-text answer becomes a CompactFake call; the summary request goes
// to the catalogue's summary model, or to "gemini-2.5-flash" when the catalogue has none.
TEST(V3Rows, ACompactCommandRunsACompactionTurnOnTheSummaryModel) {
    for (bool with_summary_model : {true, false}) {
        SCOPED_TRACE(with_summary_model ? "summary model" : "no summary model");
        V3RowsGateway gateway([](std::size_t n, const RecordedRequest&) {
            return n == 0 ? v3_rows_answer("We looked at the notes.") : v3_rows_answer("The summary of it all.");
        }, with_summary_model, {{"v3_vond_coder_cumulative_compaction_strategy", "compact_with_separate_model"}});
        V3Host host(gateway);
        auto first = host.chat("u1", "look at the notes");
        ASSERT_FALSE(first.empty()) << host.tail();
        EXPECT_EQ(kinds(first).back(), "done") << joined(kinds(first));
        auto replies = host.chat("u2", "`command:compact` keep the file names");
        ASSERT_FALSE(replies.empty()) << host.tail();
        EXPECT_EQ(kinds(replies).back(), "done") << joined(kinds(replies)) << "\n" << host.tail();
        bool compact_item = false;
        for (const auto& r : replies) compact_item = compact_item || is_item_of(r, "CompactFake");
        EXPECT_TRUE(compact_item) << joined(kinds(replies));
        auto chats = gateway.chats();
        ASSERT_EQ(chats.size(), 2u) << host.tail();
        const auto body = json::parse(chats[1].body).as_object();
        if (with_summary_model) {
            EXPECT_EQ(body.at("config_name"), "config-s") << chats[1].body.substr(0, 300);
        } else {
            EXPECT_EQ(body.at("config_name"), "summary") << chats[1].body.substr(0, 300);
            EXPECT_EQ(body.at("model_name"), "gemini-2.5-flash") << chats[1].body.substr(0, 300);
        }
        EXPECT_NE(opened(chats[1]).find("keep the file names"), std::string::npos) << opened(chats[1]);
        EXPECT_EQ(host.finish(), 0);
    }
}

// A history past the model's prompt limit is compacted before the next turn's request: the
// summary request goes to the summary model, then the turn goes on on its own model.
TEST(V3Rows, AHistoryPastTheLimitIsCompactedOnTheSummaryModelFirst) {
    // The first answer reports a prompt past the limit of 1000 tokens.
    const Step long_turn = http_test::sse({text_event("A long answer."), usage_event(5000, 100), done_event()});
    V3RowsGateway gateway(
        [&long_turn](std::size_t n, const RecordedRequest&) {
            return n == 0 ? long_turn : n == 1 ? v3_rows_answer("The summary of it all.") : finished;
        },
        true,
        {{"v3_vond_coder_cumulative_compaction_strategy", "compact_with_separate_model"}, {"prompt_max_tokens", 1000}});
    V3Host host(gateway);
    auto first = host.chat("u1", "write a lot");
    ASSERT_FALSE(first.empty()) << host.tail();
    EXPECT_EQ(kinds(first).back(), "done") << joined(kinds(first));
    auto replies = host.chat("u2", "go on");
    ASSERT_FALSE(replies.empty()) << host.tail();
    EXPECT_EQ(kinds(replies).back(), "done") << joined(kinds(replies)) << "\n" << host.tail();
    auto chats = gateway.chats();
    ASSERT_GE(chats.size(), 3u) << host.tail();
    std::vector<std::string> configs;
    for (const auto& c : chats) configs.push_back(config_of_request(c));
    EXPECT_EQ(configs, (std::vector<std::string>{"config-a", "config-s", "config-a"})) << host.tail();
    EXPECT_EQ(host.finish(), 0);
}

// A VOND Builder turn whose message carries an image, on a model whose catalogue entry switches
// image OCR on: the chat's OCR model is asked to read the image (plain text back, the OCR model
// having native calls) before the turn goes on and ends. With the switch off no OCR request is made.
TEST(V3Rows, AnImageOfTheMessageIsReadByTheOcrModelWhenTheCatalogueSwitchesItOn) {
    for (const bool ocr_on : {true, false}) {
        const Step finished = v3_rows_answer("", {call_of("call_finish_1", "finish", {{"summary", "It says STOP."}})});
        V3RowsGateway gateway([finished](std::size_t, const RecordedRequest&) { return finished; });
        // The VOND Builder runs its own configuration of the catalogue.
        json::object builder_model = config_of("kimi-k2-0905", "kimi-k2__max", false);
        json::object switches{{"native_function_call", true}, {"enable_image_ocr", ocr_on}};
        builder_model["extra_config"] = json::serialize(switches);
        const std::string catalogue = json::serialize(json::object{
            {"config_info_list", json::array{config_of("config-a", "model-a__v2", true), builder_model,
                                             config_of("config-o", "model-ocr__v2", false, "image_ocr")}}});
        auto ocr_calls = std::make_shared<std::atomic<int>>(0);
        gateway.backend().route([catalogue, ocr_calls, finished](const RecordedRequest& r) -> std::optional<Step> {
            const auto path = std::string_view(r.target).substr(0, r.target.find('?'));
            if (path == catalogue_path) return http_test::json_reply(200, catalogue);
            if (path != v3_rows_raw_chat_path) return http_test::json_reply(200, "{}");
            if (r.body.find(R"("config_name":"title_generation")") != std::string::npos) return v3_rows_answer("A title");
            if (r.body.find(R"("config_name":"config-o")") != std::string::npos) {
                ++*ocr_calls;
                return v3_rows_answer("a red sign that reads STOP-7731");
            }
            return finished;
        });
        V3Host host(gateway);
        auto replies = host.read(host.start("m1", "what does the sign say?",
                                            json::array{json::object{{"type", "image"}, {"image_id", "tos-img/77"}}},
                                            "vond_builder"));
        ASSERT_FALSE(replies.empty()) << host.tail();
        EXPECT_EQ(kinds(replies).back(), "done") << host.tail();
        std::vector<RecordedRequest> turn;
        for (auto& r : gateway.chats())
            if (r.body.find(R"("config_name":"config-o")") == std::string::npos) turn.push_back(std::move(r));
        ASSERT_FALSE(turn.empty()) << host.tail();
        if (ocr_on) {
            EXPECT_EQ(ocr_calls->load(), 1) << host.tail();
            std::vector<RecordedRequest> ocr;
            for (auto& r : gateway.chats())
                if (r.body.find(R"("config_name":"config-o")") != std::string::npos) ocr.push_back(std::move(r));
            ASSERT_EQ(ocr.size(), 1u);
            EXPECT_NE(seen(ocr[0]).find("tos-img/77"), std::string::npos) << seen(ocr[0]);
            EXPECT_TRUE(host.logged("[ImageHandler] get ocr info.")) << host.tail();
            // The builder's model reads what the OCR model saw, after the user's own text.
            const std::string prompt = seen(turn.front());
            const auto question = prompt.find("what does the sign say?");
            const auto ocr_text = prompt.find("Here is the ocr information from the images");
            ASSERT_NE(question, std::string::npos) << prompt;
            ASSERT_NE(ocr_text, std::string::npos) << prompt;
            EXPECT_LT(question, ocr_text);
            EXPECT_NE(prompt.find("STOP-7731", ocr_text), std::string::npos) << prompt;
        } else {
            EXPECT_EQ(ocr_calls->load(), 0) << host.tail();
            EXPECT_EQ(seen(turn.front()).find("ocr information"), std::string::npos);
            EXPECT_TRUE(host.logged("Request does not contain image content.")) << host.tail();
        }
        EXPECT_EQ(host.finish(), 0);
    }
}

// A builder_with_mcp turn offers every MCP tool of the IDE's agent extensions under its own name
// (a name that would pass 64 bytes shortened, so the request still goes out) and runs a call of one
// through the IDE: the extension and tool of its definition are asked for, and the answer reaches
// the next request.
TEST(V3Rows, TheMcpToolsOfTheAgentExtensionsReachTheModelAndRunThroughTheIde) {
    V3RowsGateway gateway([](std::size_t n, const RecordedRequest&) {
        return n == 0 ? v3_rows_answer("Asking.", {call_of("call_mcp_1", "mcp_docs_search", {{"query", "tabs"}})}) : finished;
    });
    const std::string long_tool(70, 't');
    json::object search_schema{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}};
    json::array tools{json::object{{"name", "search"}, {"description", "search the docs"}, {"inputSchema", search_schema}},
                      json::object{{"name", long_tool}, {"inputSchema", {{"type", "object"}}}}};
    json::array servers{json::object{{"id", "srv-docs"}, {"label", "docs"}, {"tools", std::move(tools)}}};
    json::object result{{"content", json::array{json::object{{"type", "text"}, {"text", "use tabs"}}}}, {"isError", false}};
    const std::string tooling = "kesto.common.commands.tooling.";
    json::object commands{{tooling + "getAllAgentExtensions", json::object{{"code", 0}, {"data", std::move(servers)}}},
                          {tooling + "runAgentExtension",
                           json::object{{"code", 0}, {"data", {{"code", 0}, {"result", std::move(result)}}}}}};
    V3Host host(gateway, {}, std::move(commands));
    auto replies = host.read(host.start("u1", "search the docs", {}, "builder_with_mcp"));
    ASSERT_FALSE(replies.empty()) << host.tail();
    EXPECT_EQ(kinds(replies).back(), "done") << joined(kinds(replies)) << "\n" << host.tail();
    // The IDE is shown the call as a run of the extension's tool.
    std::string mcp_item;
    for (const auto& r : replies)
        if (is_item_of(r, "run_mcp")) mcp_item = json::serialize(r.at("data").at("payload").at("tool_call_info"));
    EXPECT_NE(mcp_item.find("srv-docs"), std::string::npos) << joined(kinds(replies));
    EXPECT_NE(mcp_item.find("search"), std::string::npos) << mcp_item;
    auto chats = gateway.chats();
    ASSERT_EQ(chats.size(), 2u) << host.tail();
    const std::string first = seen(chats[0]);
    EXPECT_NE(first.find("\"mcp_docs_search\""), std::string::npos) << first.substr(0, 4000);
    EXPECT_NE(first.find("search the docs"), std::string::npos);
    // The long name keeps a share of each part and a hash: 64 bytes.
    const auto shortened = first.find("\"mcp_do_" + std::string(52, 't') + "_");
    ASSERT_NE(shortened, std::string::npos) << first.substr(0, 4000);
    EXPECT_EQ(first.at(shortened + 1 + 64), '"');
    EXPECT_EQ(first.find("mcp_docs_" + long_tool), std::string::npos);
    // RunMcp stands only behind its MCP tools.
    EXPECT_EQ(first.find("\"run_mcp\""), std::string::npos);
    const auto sent = host.command_args(tooling + "runAgentExtension");
    ASSERT_EQ(sent.size(), 1u) << host.tail();
    EXPECT_EQ(sent[0].at("extensionId"), "srv-docs");
    EXPECT_EQ(sent[0].at("toolName"), "search");
    EXPECT_EQ(json::serialize(sent[0].at("args")), R"({"query":"tabs"})");
    const std::string second = seen(chats[1]);
    EXPECT_NE(second.find("The MCP server responded with: "), std::string::npos) << second.substr(0, 4000);
    EXPECT_NE(second.find("use tabs"), std::string::npos);
    EXPECT_EQ(host.finish(), 0);
}

// A user-configured model that stays silent past the upstream time-out of the dynamic
// configuration fails the v3 turn with 993 "stream timeout", well before the transport's limit.
TEST(V3Rows, ASilentUserConfiguredModelTimesOutTheTurnAfterTheUpstreamTimeOut) {
    V3RowsGateway gateway([](std::size_t, const RecordedRequest&) {
        return http_test::sse({text_event("thinking")}, http_test::Step::End::stall);
    });
    json::object timeouts{{"header", 10}, {"sse", 30}, {"upstream", 1}};
    json::object app{{"featureGates", {{"enableRemoteDCDNDomain", true}}}, {"httpTimeoutConfig", timeouts}};
    json::object commands{{"kesto.common.getDynamicConfig", json::object{{"kestoApp", std::move(app)}}}};
    V3Host host(gateway, {}, std::move(commands));
    const json::object model{{"is_preset", false},
                             {"config_name", "my-model"},
                             {"model_name", "model-a__v2"},
                             {"use_remote_service", true},
                             {"extra_config", {{"native_function_call", true}}}};
    const auto started = std::chrono::steady_clock::now();
    auto replies = host.read(host.start("u1", "hello", {}, "builder", model));
    ASSERT_FALSE(replies.empty()) << host.tail();
    EXPECT_EQ(kinds(replies).back(), "error 993") << joined(kinds(replies)) << "\n" << host.tail();
    EXPECT_EQ(replies.back().at("message"), "stream timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_EQ(gateway.chats().size(), 1u);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
