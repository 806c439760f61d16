// With every log line on, corvo-host's standard output carries protocol lines only: start-up, the
// handlers, a chat turn, a prompt render, streamed replies and the gateway's calls all log to
// standard error.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace corvo::e2e {
namespace {

using http_test::MockBackend;
using http_test::RecordedRequest;
using http_test::Step;

Step stdout_protocol_json_reply(std::string body) {
    Step s;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

// Sends calls to the host and keeps every line it writes to standard output meanwhile.
class Transcript {
public:
    explicit Transcript(IpcHost& host) : host_(host) {}

    json::object call(const json::object& message) {
        std::vector<std::string> passed;
        auto response = host_.call(message, &passed);
        keep(passed);
        lines_.push_back(json::serialize(response));
        return response;
    }
    // A "request" call: its reply.
    json::object request(json::object envelope) { return call(rpc_call(++id_, "request", std::move(envelope))); }
    // A "request_stream" call, read until its last message.
    void stream(json::object envelope) {
        auto response = call(rpc_call(++id_, "request_stream", std::move(envelope)));
        const auto* result = response.if_contains("result");
        const auto* id = result && result->is_object() ? result->as_object().if_contains("streamId") : nullptr;
        ASSERT_TRUE(id && id->is_string()) << json::serialize(response);
        const json::value method = json::value("rpc.stream." + std::string(id->as_string()));
        std::vector<std::string> passed;
        auto last = host_.child().read_line_until(
            [&](const std::string& text) {
                auto v = parse(text);
                const auto* o = v.if_object();
                if (!o || !o->contains("method") || o->at("method") != method) return false;
                const auto* meta = o->if_contains("meta");
                return meta && meta->is_object() && meta->as_object().contains("done");
            },
            io_timeout, &passed);
        keep(passed);
        ASSERT_TRUE(last) << "the stream did not end\n" << host_.child().stderr_text();
        lines_.push_back(*last);
    }
    // Ends the host; the lines it wrote until its output closed are kept too.
    std::optional<int> finish() {
        auto status = host_.finish();
        keep(host_.child().read_remaining_lines(io_timeout));
        return status;
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    void keep(const std::vector<std::string>& more) { lines_.insert(lines_.end(), more.begin(), more.end()); }

    IpcHost& host_;
    std::vector<std::string> lines_;
    int id_ = 0;
};

// Every line is a JSON-RPC message: a reply (with its id) or a notification (with its method).
void expect_protocol_only(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        auto value = parse(line);
        const auto* message = value.if_object();
        ASSERT_TRUE(message) << "not a protocol message on standard output: " << line;
        const auto* version = message->if_contains("jsonrpc");
        EXPECT_TRUE(version && *version == "2.0") << line;
        EXPECT_TRUE(message->contains("id") || message->contains("method")) << line;
    }
}

TEST(StdoutProtocolE2E, AtTraceLevelEveryStandardOutputLineIsAProtocolMessage) {
    MockBackend backend;
    backend.script({stdout_protocol_json_reply("{}")});
    backend.route([](const RecordedRequest& r) -> std::optional<Step> {
        if (r.target.ends_with("/privacy/query")) return stdout_protocol_json_reply(R"({"privacy_status":"open"})");
        if (r.target.ends_with("/team_agent/list"))
            return stdout_protocol_json_reply(R"({"agents":[{"agent_id":"a","name":"n","version":1,"agent_env":1,"agent_state":1,)"
                              R"("created_by":"u","last_updated_at":1,"avatar":"vessa://x"}],"count":1,"code":0})");
        if (r.target.ends_with("/get_resource_url")) return stdout_protocol_json_reply(R"({"url_map":{"vessa://x":"https://cdn/x"}})");
        return std::nullopt;
    });
    IpcHost host(HostOptions{
        .env = {{"KESTO_CORVO_LOG_LEVEL", "trace"}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
        .boot_config = boot_record_with_gateway(backend.url())});
    Transcript transcript(host);

    transcript.request(user_request("healthcheck", "ping", nullptr));
    transcript.request(user_request("privacy_mode", "get_privacy_mode", nullptr));
    transcript.request(user_request("team_agent", "list", json::object{{"page_size", 5}}));
    transcript.request(user_request("task", "check_hit_red_list", json::object{{"commands", json::array{"ls", "rm -rf /"}}}));
    transcript.request(user_request("toolcall", "test_toolcall", json::object{{"name", "view_files"}, {"params", json::object{}}}));
    transcript.request(user_request("summary", "get_recent_summary", json::object{{"project_id", "p"}, {"limit", 1}}));
    transcript.request(user_request(
        "configuration", "update_user_configuration",
        json::object{{"configuration", {{"shallow_memento", {{"enabled", false}}}, {"knowledges", {{"enabled", true}}}}}}));
    transcript.request(user_request("project", "create_project", json::object{{"biz_project_id", "biz"}}));
    transcript.request(user_request("nowhere", "m", json::object{}));
    transcript.stream(user_request("git", "generate_commit_message",
                                   json::object{{"diff", "+a"}, {"language", "en"}, {"message_id", "m1"}, {"model_name", "gpt"}}));
    transcript.stream(user_request(
        "chat", "chat",
        json::object{{"session_id", "s1"},
         {"message_id", "u1"},
         {"message_content", json::array{json::object{{"type", "text"}, {"text_content", "hello"}}}},
         {"scene_location", 0},
         {"workspace_folders", json::array{}},
         {"agent_type", "inline_chat"}}));
    ASSERT_EQ(transcript.finish(), 0);

    const std::string notes = host.child().stderr_text();
    // Logging was on at every level, and the library's own writes to descriptor 1 went to the notes.
    for (const char* seen : {"Z trace ", "Z debug ", "Z info ", "BP_Initialize called", "corvo initialized"})
        EXPECT_NE(notes.find(seen), std::string::npos) << seen << " is not in standard error";
    EXPECT_GE(std::count(notes.begin(), notes.end(), '\n'), 100) << notes;

    ASSERT_GE(transcript.lines().size(), 13u);
    expect_protocol_only(transcript.lines());
}

// A local inline chat whose model has no prompt templates of the catalogue: the renderer falls back
// to the built-in ones and says so at info level, on standard error only.
TEST(StdoutProtocolE2E, APromptRenderFallingBackToLocalTemplatesLogsOnStandardErrorOnly) {
    MockBackend backend;
    backend.route([](const RecordedRequest& r) -> std::optional<Step> {
        if (r.target != "/api/ide/v2/llm_raw_chat") return stdout_protocol_json_reply("{}");
        return http_test::sse({"event: output\ndata: {\"response\":\"Paris\"}\n\n",
                               "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n"});
    });
    IpcHost host(HostOptions{.env = {{"KESTO_CORVO_LOG_LEVEL", "trace"},
                                     {"no_proxy", "127.0.0.1"},
                                     {"NO_PROXY", "127.0.0.1"},
                                     {"CORVO_PAYLOAD_SEAL_KEY", std::string(64, 'a')}},
                             .boot_config = boot_record_with_gateway(backend.url())});
    Transcript transcript(host);
    // The project and the session the chat belongs to.
    auto created = transcript.request(user_request("project", "create_project", json::object{{"biz_project_id", "biz"}}));
    const auto* project = created.if_contains("result");
    project = project && project->is_object() ? project->as_object().if_contains("params") : nullptr;
    ASSERT_TRUE(project && project->at("code") == 0) << json::serialize(created);
    const std::string project_id(project->at("data").at("project_id").as_string());
    for (const std::string& statement :
         {"INSERT INTO chat_session (session_id, project_id) VALUES ('s1', '" + project_id + "')",
          "INSERT INTO session_project (project_id, session_id) VALUES ('" + project_id + "', 's1')"}) {
        test::ChildProcess sql(test::SpawnOptions{
            .program = CORVO_HOST_PATH, .args = {"sql", "--data-dir", host.data_dir().string(), statement}});
        sql.read_remaining_lines(io_timeout);
        ASSERT_EQ(sql.wait_exit(io_timeout), 0) << statement << ": " << sql.stderr_text();
    }
    auto chat = user_request(
        "chat", "chat",
        json::object{{"session_id", "s1"},
                     {"message_id", "u1"},
                     {"message_content", json::array{json::object{{"type", "text"}, {"text_content", "capital of France?"}}}},
                     {"scene_location", 0},
                     {"workspace_folders", json::array{}},
                     {"agent_type", "inline_chat"}});
    chat["client_info"].as_object()["project_id"] = project_id;
    chat["client_info"].as_object()["chat_session_id"] = "s1";
    transcript.stream(std::move(chat));
    ASSERT_EQ(transcript.finish(), 0);

    const std::string notes = host.child().stderr_text();
    const std::string fallback = "[AgentRenderer] prompt template not found, fallback to local";
    EXPECT_NE(notes.find("Z info " + fallback), std::string::npos) << notes;
    // The turn went on past the render: the model was asked and its answer streamed.
    bool answered = false;
    for (const auto& line : transcript.lines()) {
        EXPECT_EQ(line.find(fallback), std::string::npos) << line;
        answered = answered || line.find("Paris") != std::string::npos;
    }
    EXPECT_TRUE(answered) << notes;
    expect_protocol_only(transcript.lines());
}

}  // namespace
}  // namespace corvo::e2e
