// Service "chat" through corvo-host and the real library: the chat handler's refusals of bad data,
// and a chat turn over the stored session, with the rows checked by `corvo-host sql`.
#include "cloud_chat_host.hpp"
#include "handler_calls.hpp"
#include "sealed_payload.hpp"

#include "http/mock_backend.hpp"
#include "multimodal/tls_server.hpp"
#include "infrastructure/llm_client/string_cipher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;

std::string failure(int code, const std::string& message) {
    return json::serialize(json::object{{"message", message}, {"code", code}, {"data", nullptr}});
}

std::string empty_text(const std::string& field) {
    return "Validating data failed: " + field +
           R"(: Validation error: length [{"min": Number(1), "value": String("")}])";
}

TEST(ChatE2E, BadRequestsAreRefusedBeforeTheChatService) {
    IpcHost host;
    int id = 0;
    // The stream of a refused chat holds its one error reply.
    EXPECT_EQ(stream_of(host, ++id, user_request("chat", "chat", json::object{{"session_id", "s"}})),
              std::vector<std::string>{
                  failure(1010001, "Validate data failed, invalid json: missing field `message_content`")});
    EXPECT_EQ(stream_of(host, ++id,
                        user_request("chat", "resume_chat",
                                     json::object{{"session_id", ""},
                                                  {"message_content", json::array{}},
                                                  {"scene_location", 0},
                                                  {"workspace_folders", json::array{}},
                                                  {"agent_type", "chat"}})),
              std::vector<std::string>{failure(1010001, empty_text("session_id"))});

    struct Case {
        const char* method;
        json::value data;
        std::string reply;
    } cases[] = {
        {"stop_chat", json::object{{"session_id", ""}}, failure(1010001, empty_text("session_id"))},
        {"append_msg", json::object{{"task_id", "t"}, {"message_id", "m"}, {"decision", "later"}},
         failure(1010001, "Invalid decision value: later, expected 'newquery' or 'delquery'")},
        {"update_session_title", json::object{{"session_id", "s"}},
         failure(1010001, "Validate data failed, invalid json: missing field `session_title`")},
        {"export_past_chat", json::object{}, failure(1010001, "Validate data failed, invalid json: missing field `session_id`")},
        {"Export_past_chat", json::object{}, failure(1010003, "unknown method Export_past_chat")},
    };
    for (auto& c : cases) EXPECT_EQ(reply_of(host, ++id, user_request("chat", c.method, c.data)), c.reply) << c.method;
    EXPECT_EQ(host.finish(), 0);
}

// ---- the general chat: an inline chat answered by the model through the mock gateway ----

const std::string seal_key(64, 'a');
constexpr const char* raw_chat_path = "/api/ide/v2/llm_raw_chat";

std::string sse_of(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}
std::string model_output(const std::string& text) {
    return sse_of("output", json::serialize(json::object{{"response", text}}));
}
const std::string model_done = sse_of("done", R"({"finish_reason":"stop"})");

// The real library with the gateway at `url`; `dynamic_config`, when given, is the IDE's answer to
// the dynamic configuration command.
HostOptions model_host(const std::string& url, std::optional<json::object> dynamic_config = std::nullopt) {
    HostOptions options{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}, {"CORVO_PAYLOAD_SEAL_KEY", seal_key}},
                        .boot_config = boot_record_with_gateway(url)};
    if (dynamic_config) options.commands = json::object{{"kesto.common.getDynamicConfig", std::move(*dynamic_config)}};
    return options;
}

// The model answers each raw chat with the next of `answers` (the last one repeats).
void serve_model(http_test::MockBackend& backend, std::vector<std::function<http_test::Step()>> answers) {
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    backend.route([answers = std::move(answers), calls](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != raw_chat_path) return http_test::json_reply(200, "{}");
        const auto n = calls->fetch_add(1);
        return answers[std::min(n, answers.size() - 1)]();
    });
}

std::string opened_messages(const http_test::RecordedRequest& r) { return opened_payload(r, seal_key); }

// An inline chat on the local strategy: the model request carries the session's earlier exchange
// and the question, the IDE sees the growing text and "done", the answer is stored.
TEST(ChatE2E, ALocalInlineChatStreamsTheModelsAnswerOverTheEarlierExchanges) {
    http_test::MockBackend backend;
    serve_model(backend, {[] { return http_test::sse({model_output("Paris"), model_output(" it is"), model_done}); },
                          [] { return http_test::sse({model_output("About 2 million"), model_done}); }});
    ChatHost host(model_host(backend.url()));
    auto first = host.chat("u1", "capital of France?");
    ASSERT_FALSE(first.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(first), (std::vector<std::string>{"metadata", "text_message", "timing_events", "text_message", "done"}))
        << host.stderr_text();
    // Each text event carries the whole answer so far.
    EXPECT_EQ(first[3].at("data").at("payload").at("content"), "Paris it is");
    EXPECT_EQ(json::serialize(first.back().at("data").at("payload")), R"({"status":"completed"})");
    const std::string stored =
        "SELECT c.content FROM chat_message_chat c JOIN chat_message m ON m.message_id = c.message_id "
        "WHERE m.reply_to_message_id = ";
    EXPECT_EQ(host.one(stored + "'u1'"), R"({"content":"Paris it is","reasoning_content":null})");
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");

    auto second = host.chat("u2", "and its population?");
    ASSERT_FALSE(second.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(second).back(), "done") << host.stderr_text();
    EXPECT_EQ(host.one(stored + "'u2'"), R"({"content":"About 2 million","reasoning_content":null})");

    std::vector<http_test::RecordedRequest> calls;
    for (auto& r : backend.requests())
        if (r.target == raw_chat_path) calls.push_back(std::move(r));
    ASSERT_EQ(calls.size(), 2u);
    // The first request has no history; the second has the first exchange before its question.
    const auto first_sent = opened_messages(calls[0]);
    EXPECT_NE(first_sent.find("capital of France?"), std::string::npos) << first_sent;
    EXPECT_EQ(first_sent.find("Paris"), std::string::npos) << first_sent;
    const auto sent = opened_messages(calls[1]);
    const auto question = sent.find("capital of France?");
    const auto answer = sent.find("Paris it is");
    const auto now = sent.find("and its population?");
    ASSERT_NE(question, std::string::npos) << sent;
    ASSERT_NE(answer, std::string::npos) << sent;
    ASSERT_NE(now, std::string::npos) << sent;
    EXPECT_LT(question, answer) << sent;
    EXPECT_LT(answer, now) << sent;
    EXPECT_EQ(host.finish(), 0);
}

// A model error event ends the turn with its code and message in one reply, and leaves the
// session free for the next message.
TEST(ChatE2E, AModelErrorEventEndsTheGeneralChatWithItsCodeAndMessage) {
    http_test::MockBackend backend;
    serve_model(backend, {[] {
                    return http_test::sse({model_output("par"),
                                           sse_of("error", R"({"message":"quota exceeded","code":4008})")});
                }});
    ChatHost host(model_host(backend.url()));
    for (const char* message : {"u1", "u2"}) {
        SCOPED_TRACE(message);
        auto replies = host.chat(message, "hello");
        ASSERT_EQ(kinds(replies), (std::vector<std::string>{"metadata", "text_message", "timing_events", "error 4008"}))
            << host.stderr_text();
        EXPECT_EQ(replies.back().at("message"), "quota exceeded");
        EXPECT_EQ(host.one(std::string("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = '") + message + "'"),
                  "failed");
    }
    EXPECT_TRUE(host.logged("LLMError: ")) << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// A model that goes silent for longer than the configured upstream time-out fails the turn with
// 993; the wait is per event, so an answer that starts in time is cut only by the silence.
TEST(ChatE2E, ASilentModelTimesOutTheGeneralChatAfterTheUpstreamTimeOut) {
    http_test::MockBackend backend;
    serve_model(backend, {[] { return http_test::sse({model_output("thinking")}, http_test::Step::End::stall); }});
    json::object config{{"kestoApp", json::object{{"featureGates", json::object{{"enableRemoteDCDNDomain", true}}},
                                                  {"httpTimeoutConfig",
                                                   json::object{{"header", 10}, {"sse", 30}, {"upstream", 1}}}}}};
    ChatHost host(model_host(backend.url(), config));
    const auto started = std::chrono::steady_clock::now();
    // Started on the IDE connection, so that the library can ask it for the configuration.
    auto replies = host.read(host.start("u1", "hello"));
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "error 993") << host.stderr_text();
    EXPECT_EQ(replies.back().at("message"), "stream timeout");
    // Well before the transport's own 30 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "failed");
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatE2E, AScriptedTurnStreamsItsEventsInOrderUntilDone) {
    ChatHost host(CORVO_SCRIPTED_LIB_PATH);
    auto replies = host.chat("u1", "stream");
    auto seen = kinds(replies);
    ASSERT_FALSE(seen.empty()) << host.stderr_text();
    EXPECT_EQ(seen.front(), "metadata");
    EXPECT_EQ(seen.back(), "done");
    // Timing figures go out once, with the first output.
    EXPECT_EQ(seen, (std::vector<std::string>{"metadata", "text_message", "timing_events", "text_message", "plan_item",
                                              "done"}));
    EXPECT_EQ(json::serialize(replies.back().at("data").at("payload")), R"({"status":"completed"})");
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    // A failing script fails its own turn only.
    auto failed = host.chat("u2", "boom");
    EXPECT_EQ(kinds(failed), (std::vector<std::string>{"metadata", "error 2000000"}));
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u2'"), "failed");
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatE2E, AStoppedTurnIsCanceledAndItsResumeFillsTheSameMessage) {
    ChatHost host(CORVO_SCRIPTED_LIB_PATH);
    const auto stream = host.start("u1", "wait");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    // Once the turn runs, the same message again is refused and leaves it alone.
    auto first = host.read(stream, [](const json::object& r) { return r.at("code") == 0; });
    ASSERT_EQ(kinds(first), std::vector<std::string>{"metadata"});
    auto twice = host.read(host.start("u1", "wait"));
    ASSERT_EQ(kinds(twice), std::vector<std::string>{"error 2000000"});
    EXPECT_EQ(twice[0].at("message"), "[chat] session is busy: Session s1 same message already running");

    auto stopped = host.call("stop_chat", json::object{{"session_id", "s1"}, {"user_message_id", "u1"}});
    EXPECT_EQ(stopped.at("code"), 0) << json::serialize(stopped);
    auto replies = first;
    for (auto& r : host.read(stream)) replies.push_back(std::move(r));
    auto seen = kinds(replies);
    ASSERT_EQ(seen.front(), "metadata");
    ASSERT_EQ(seen.back(), "done") << json::serialize(replies.back());
    EXPECT_EQ(json::serialize(replies.back().at("data").at("payload")), R"({"status":"canceled"})");
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "canceled");
    EXPECT_EQ(host.one("SELECT count(*) FROM chat_turn WHERE turn_status = 'in_progress'"), "0");

    // The resume names the reply message; the same turn runs again to "done".
    const std::string response_id(replies.front().at("data").at("payload").at("message_id").as_string());
    auto resumed = host.chat(response_id, "wait", "resume_chat");
    auto resumed_kinds = kinds(resumed);
    ASSERT_FALSE(resumed_kinds.empty()) << host.stderr_text();
    ASSERT_EQ(resumed_kinds.back(), "done") << json::serialize(json::value_from(resumed_kinds));
    EXPECT_EQ(json::serialize(resumed.back().at("data").at("payload")), R"({"status":"completed"})");
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    EXPECT_EQ(host.one("SELECT count(*) FROM chat_turn WHERE reply_to_message_id = 'u1'"), "1");
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatE2E, AHostKilledMidStreamCancelsThatTurnAtTheNextStartAndKeepsFinishedTurns) {
    TempDir dir;
    const auto data = dir.path() / "data";
    {
        ChatHost host(CORVO_SCRIPTED_LIB_PATH, data);
        ASSERT_EQ(kinds(host.chat("u1", "stream")).back(), "done");
        const auto stream = host.start("u2", "wait");
        auto running = host.read(stream, [](const json::object& r) { return r.at("code") == 0; });
        ASSERT_EQ(kinds(running), std::vector<std::string>{"metadata"});
        EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u2'"), "in_progress");
        host.kill();
    }
    // Turns touched in the second the next process starts are its own: let that second pass.
    std::this_thread::sleep_for(1100ms);
    ChatHost again(CORVO_SCRIPTED_LIB_PATH, data, false);
    ASSERT_TRUE(again.logged("in-progress sessions to canceled state")) << again.stderr_text();
    EXPECT_EQ(again.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u2'"), "canceled");
    EXPECT_EQ(again.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    EXPECT_EQ(again.finish(), 0);
}

TEST(ChatE2E, AMessageAppendedToARunningTaskStartsTheNextTurnInTheSameStream) {
    ChatHost host(CORVO_SCRIPTED_LIB_PATH);
    const auto stream = host.start("u1", "task");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream, [](const json::object& r) {
        return r.at("code") == 0 && r.at("data").at("event") == "timing_events";
    });
    ASSERT_EQ(kinds(replies), (std::vector<std::string>{"metadata", "text_message", "timing_events"}))
        << host.stderr_text();
    const std::string first_response(replies.front().at("data").at("payload").at("message_id").as_string());

    auto appended = host.call(
        "append_msg", json::object{{"task_id", "task-" + first_response},
                                   {"message_id", "u2"},
                                   {"decision", "newquery"},
                                   {"message", json::array{json::object{{"type", "text"}, {"text_content", "more"}}}}});
    EXPECT_EQ(appended.at("code"), 0) << json::serialize(appended);
    auto rest = host.read(stream);
    // The running turn has reported its timing already; the new turn reports at its own first output.
    EXPECT_EQ(kinds(rest),
              (std::vector<std::string>{"user_message", "metadata", "text_message", "timing_events", "done"}))
        << host.stderr_text();
    ASSERT_EQ(rest.size(), 5u);
    // The new turn answers the appended message with a message of its own.
    const auto& metadata = rest[1].at("data").at("payload");
    EXPECT_EQ(metadata.at("reply_to_message_id"), "u2");
    EXPECT_NE(metadata.at("message_id"), json::value(first_response));
    EXPECT_EQ(json::serialize(rest.back().at("data").at("payload")), R"({"status":"completed"})");
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u2'"), "completed");
    // The turn the appended message interrupted is closed, not left in progress.
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    EXPECT_EQ(host.one("SELECT message_role FROM chat_message WHERE message_id = 'u2'"), "user");

    // The session is free again.
    EXPECT_EQ(kinds(host.chat("u3", "stream")).back(), "done");
    // A task that is not running takes no message.
    auto refused = host.call("append_msg", json::object{{"task_id", "task-gone"},
                                                        {"message_id", "u4"},
                                                        {"decision", "newquery"},
                                                        {"message", json::array{}}});
    EXPECT_NE(refused.at("code"), 0) << json::serialize(refused);
    EXPECT_EQ(host.finish(), 0);
}

// A gateway that answers each queue cancellation with `step`, and every other call with 404.
void answer_queue_cancel(http_test::MockBackend& backend, http_test::Step step) {
    backend.route([step](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target == "/api/ide/v1/cancel_queue_task") return step;
        http_test::Step missing;
        missing.status = 404;
        return missing;
    });
}

HostOptions scripted_with_gateway(const std::string& url) {
    return HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                       .boot_config = boot_record_with_gateway(url),
                       .library = CORVO_SCRIPTED_LIB_PATH};
}

// Starts a queued turn, stops it and returns the stream's replies.
std::vector<json::object> stop_queued_turn(ChatHost& host) {
    const auto stream = host.start("u1", "queue");
    auto replies = host.read(stream, [](const json::object& r) {
        return r.at("code") == 0 && r.at("data").at("event") == "queuing";
    });
    auto stopped = host.call("stop_chat", json::object{{"session_id", "s1"}, {"user_message_id", "u1"}});
    EXPECT_EQ(stopped.at("code"), 0) << json::serialize(stopped);
    for (auto& r : host.read(stream)) replies.push_back(std::move(r));
    return replies;
}

TEST(ChatE2E, AStoppedQueuedTurnLeavesTheServerQueue) {
    http_test::MockBackend backend;
    http_test::Step ok;
    ok.headers.emplace_back("Content-Type", "application/json");
    ok.chunks.push_back({0ms, "{}"});
    answer_queue_cancel(backend, ok);
    ChatHost host(scripted_with_gateway(backend.url()));

    auto replies = stop_queued_turn(host);
    auto seen = kinds(replies);
    ASSERT_FALSE(seen.empty()) << host.stderr_text();
    EXPECT_EQ(seen.front(), "metadata");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "queuing"), seen.end()) << json::serialize(json::value_from(seen));
    EXPECT_EQ(seen.back(), "done");
    EXPECT_EQ(json::serialize(replies.back().at("data").at("payload")), R"({"status":"canceled"})");

    ASSERT_TRUE(host.logged("cancel queue task success")) << host.stderr_text();
    std::vector<std::string> bodies;
    for (const auto& r : backend.requests())
        if (r.target == "/api/ide/v1/cancel_queue_task") bodies.push_back(r.body);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find(R"("q-u1")"), std::string::npos) << bodies[0];
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "canceled");
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatE2E, AQueueCancellationTheGatewayNeverAnswersIsGivenUp) {
    http_test::MockBackend backend;
    http_test::Step silent;
    silent.mode = http_test::Step::Mode::no_head;
    answer_queue_cancel(backend, silent);
    ChatHost host(scripted_with_gateway(backend.url()));

    auto seen = kinds(stop_queued_turn(host));
    ASSERT_FALSE(seen.empty()) << host.stderr_text();
    EXPECT_EQ(seen.back(), "done");
    // The turn ends for the IDE at once; the queue call is given up after its time limit.
    EXPECT_TRUE(host.logged("cancel queue task timeout", 30s)) << host.stderr_text();
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "canceled");
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatE2E, MentionsAreResolvedThroughTheIdeAndTheirReferencesAreStoredWithTheTurn) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "ws" / "src");
    const auto workspace = std::filesystem::canonical(dir.path() / "ws");
    const auto file = (workspace / "src" / "main.ts").string();
    {
        std::ofstream out(file, std::ios::binary);
        out << "const a = 1;\nfunction f() {\n  return a;\n}\n";
    }
    json::object range{{"startLineNumber", 1}, {"startColumn", 7}, {"endLineNumber", 1}, {"endColumn", 8}};
    json::object diagnostics{
        {"kesto.common.commands.tooling.getDiagnostics",
         json::object{{"code", 0},
                      {"data", json::array{json::object{{"range", range},
                                                        {"uri", file},
                                                        {"message", "a is never reassigned"},
                                                        {"severity", 8},
                                                        {"source", "ts"}}}}}}};
    ChatHost host(HostOptions{.commands = diagnostics, .library = CORVO_SCRIPTED_LIB_PATH, .workspace = workspace});
    const std::string text = "const a = 1;\nfunction f() {\n  return a;\n}\n";
    auto at = [](int line, int character) { return json::object{{"line", line}, {"character", character}}; };
    json::object editor{
        {"document", json::object{{"uri", file}, {"language_id", "typescript"}, {"text", text}, {"version", 1},
                                  {"scheme", "file"}, {"is_dirty", false}}},
        {"language", json::object{{"language_id", "typescript"}}},
        {"selection", json::object{{"start", at(1, 0)}, {"end", at(3, 1)}, {"active", at(3, 1)}, {"anchor", at(1, 0)},
                                   {"is_empty", false}, {"text", "function f() {\n  return a;\n}"},
                                   {"is_single_line", false}}},
        {"visible_ranges", json::array{}},
        {"file_name", file}};
    const json::object whole{{"start", at(0, 0)}, {"end", at(4, 0)}, {"is_empty", false}, {"is_single_line", false}};
    editor["file_indent_info"] = json::object{{"insert_spaces", true}, {"tab_size", 2}};
    editor["whole_range"] = whole;
    editor["expanded_range"] = whole;
    editor["is_empty_line"] = false;
    host.extra_data = {{"workspace_folders", json::array{workspace.string()}},
                       {"active_text_editor", editor},
                       {"mention_context", json::object{{"hash_files", json::array{json::object{{"file_path", file}}}},
                                                        {"hash_lint_error_flag", true}}},
                       {"code_selections", json::array{json::object{{"file_path", file}, {"start_line", 2}, {"end_line", 3}}}}};
    const auto stream = host.start("u1", "stream");
    auto replies = host.read(stream);
    auto seen = kinds(replies);
    ASSERT_FALSE(seen.empty()) << host.stderr_text();
    EXPECT_EQ(seen.front(), "metadata");
    EXPECT_EQ(seen.back(), "done");

    // The mentioned file, the selection and the lint errors are asked of the IDE.
    const auto commands = host.commands_seen();
    for (const char* id : {"kesto.common.commands.tooling.getDocumentByUri",
                           "kesto.common.commands.tooling.getTextByRange",
                           "kesto.common.commands.tooling.getDiagnostics"})
        EXPECT_NE(std::find(commands.begin(), commands.end(), id), commands.end()) << id;

    // The selection of the current editor is the turn's reference, shown and stored.
    const auto& references = replies.front().at("data").at("payload").at("references");
    ASSERT_TRUE(references.is_array()) << json::serialize(replies.front());
    ASSERT_EQ(references.as_array().size(), 1u) << json::serialize(references);
    const auto& reference = references.as_array()[0];
    EXPECT_EQ(reference.at("uri"), json::value(file));
    EXPECT_EQ(reference.at("start_line"), 1);
    EXPECT_EQ(reference.at("end_line"), 3);
    EXPECT_EQ(reference.at("file_name"), "main.ts");
    auto stored = json::parse(host.one("SELECT context FROM chat_turn WHERE reply_to_message_id = 'u1'"));
    EXPECT_EQ(stored.at("references"), references);
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatE2E, AFailedTurnLogsItsLongErrorCutAndOncePerLayer) {
    ChatHost host(CORVO_SCRIPTED_LIB_PATH);
    // Any text but a script's name fails the turn with "script failed: <text>".
    const std::string text = "boom" + std::string(1024 * 1024, 'z');
    auto failed = host.chat("u1", text);
    ASSERT_EQ(kinds(failed), (std::vector<std::string>{"metadata", "error 2000000"}));
    // The IDE still gets the whole error.
    EXPECT_EQ(failed[1].at("message").as_string().size(), std::string("script failed: ").size() + text.size());
    EXPECT_EQ(host.finish(), 0);
    const std::string log = host.stderr_text();
    std::size_t longest = 0, cut = 0;
    for (std::size_t at = 0; at < log.size();) {
        auto end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        longest = std::max(longest, end - at);
        if (log.compare(at, end - at, "zzzz") != 0 && log.substr(at, end - at).find("zzzz...(") != std::string::npos) ++cut;
        at = end + 1;
    }
    EXPECT_LT(longest, 8192u + 200) << "a line of " << longest << " bytes";
    EXPECT_LT(log.size(), 200u * 1024) << "the log holds " << log.size() << " bytes";
    std::cout << cut << " log lines carry the cut error text\n";
    // The failure's text is logged once, where the turn finishes with it; the dispatch, the status
    // conversion and the send path keep their lines without it.
    auto with_text = [&](std::string_view prefix) {
        std::size_t n = 0;
        for (std::size_t at = 0; at < log.size();) {
            auto end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string_view line(log.data() + at, end - at);
            if (line.find(prefix) != std::string_view::npos && line.find("script failed: boom") != std::string_view::npos) ++n;
            at = end + 1;
        }
        return n;
    };
    EXPECT_EQ(with_text("chat finished with error: "), 1u);
    for (std::string_view prefix :
         {"main_routine resp:", "[chat error]", "send error to frontend:", "[BaseHandler] [send_error] error:"})
        EXPECT_EQ(with_text(prefix), 0u) << prefix;
    EXPECT_NE(log.find("main_routine resp: Err"), std::string::npos);
    EXPECT_NE(log.find("[BaseHandler] [send_error] error: code 2000000"), std::string::npos);

}

// A long message through a task turn: the turn's memory is given back once it has ended (every v3
// turn used to keep its chat context, task input and text for good: the agent run never ended).
// The peak is measured and printed, and held to a bound where one is given.
void long_message_turn(std::size_t size, std::optional<std::size_t> peak_bound) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a long turn's memory is measured without AddressSanitizer: its quarantine holds freed "
                    "blocks, and the turn outlasts the test's time limit";
#endif
    ChatHost host(CORVO_LIB_PATH);
    // A task turn: the message also reaches the task, the title and the turn's entity.
    host.extra_data["agent_type"] = "chat";
    // A first turn, so the one-time set-up of a turn is not counted.
    ASSERT_EQ(kinds(host.chat("u0", "hello")).front(), "metadata") << host.stderr_text();
    const auto pid = host.child().pid();
    const auto before = status_bytes(pid, "VmRSS:");
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    // Wide: the turn of a long message takes seconds on a busy machine.
    auto replies = host.chat_within("u1", std::string(size, 'a'), 180s);
    const auto seen = kinds(replies);
    ASSERT_FALSE(seen.empty()) << host.stderr_text().substr(0, 4000);
    EXPECT_EQ(seen.front(), "metadata");
    EXPECT_TRUE(seen.back().starts_with("error ")) << seen.back();
    const auto peak = status_bytes(pid, "VmHWM:");
    ASSERT_TRUE(host.logged("[memory] returned free memory to the system", 60s));
    // The turn's last holders let go a moment after its stream has ended.
    auto after = status_bytes(pid, "VmRSS:");
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         after > before + size / 2 && std::chrono::steady_clock::now() < until;
         after = status_bytes(pid, "VmRSS:"))
        std::this_thread::sleep_for(100ms);
    const auto mib = [](std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; };
    std::cout << "resident before " << mib(before) << ", peak " << mib(peak) << ", after " << mib(after)
              << " for a message of " << mib(size) << "\n";
    if (peak_bound) {
        EXPECT_LE(peak, before + *peak_bound) << mib(peak);
    }
    EXPECT_LE(after, before + size / 2) << mib(after);
    // The whole text is stored with the user message.
    EXPECT_EQ(host.one("SELECT length(content) > " + std::to_string(size) +
                       " FROM chat_message_general WHERE message_id = 'u1'"),
              "1");
    EXPECT_EQ(host.finish(), 0);
}

// 16 MiB: under the bound glibc raises its mapping threshold to, such texts are carved from thread
// heaps, whose free tops no trim gives back (128 MiB stayed resident before the library fixed the
// threshold at start).
TEST(ChatE2E, ALongChatMessagesMemoryIsGivenBackAfterItsTurn) { long_message_turn(16 * 1024 * 1024, std::nullopt); }

// At most four times the message over the start (about three times: the request's message, the
// prompt variables' two copies, or the history read back beside the list's text).
TEST(ChatE2E, ALongChatMessagePeaksWithinFourTimesItsSize) {
    long_message_turn(48 * 1024 * 1024, 4 * 48 * 1024 * 1024);
}


std::vector<std::string> message_ids(const json::object& reply) {
    std::vector<std::string> out;
    for (const auto& m : reply.at("data").at("messages").as_array()) out.emplace_back(m.at("message_id").as_string());
    return out;
}

TEST(ChatE2E, SessionsAndMessagesOfFinishedTurnsAreListedPagedForkedAndReverted) {
    TempDir dir;
    ChatHost host(CORVO_SCRIPTED_LIB_PATH, dir.path() / "data");
    ASSERT_EQ(kinds(host.chat("u1", "stream")).back(), "done") << host.stderr_text();
    ASSERT_EQ(kinds(host.chat("u2", "stream")).back(), "done");
    const std::string project = host.one("SELECT project_id FROM session_project WHERE session_id = 's1'");

    // The session is listed under its project, named after its first question.
    auto listed = host.call("get_sessions", json::object{{"project_id", project}});
    ASSERT_EQ(listed.at("code"), 0) << json::serialize(listed);
    const auto& sessions = listed.at("data").at("sessions").as_array();
    ASSERT_EQ(sessions.size(), 1u) << json::serialize(listed);
    EXPECT_EQ(sessions[0].at("session_id"), "s1");
    EXPECT_TRUE(sessions[0].at("name").is_string());
    EXPECT_EQ(sessions[0].at("session_status"), "completed");
    EXPECT_EQ(listed.at("data").at("total_count"), 1);
    EXPECT_EQ(host.call("count_sessions", json::object{{"project_id", project}}).at("data").at("total_count"), 1);

    // Pages of the four messages, each with the count of user messages.
    auto all = host.call("get_messages", json::object{{"session_id", "s1"}, {"page_size", 10}});
    ASSERT_EQ(all.at("code"), 0) << json::serialize(all);
    const auto ids = message_ids(all);
    ASSERT_EQ(ids.size(), 4u) << json::serialize(all);
    EXPECT_EQ(all.at("data").at("total_count"), 2);
    const auto& messages = all.at("data").at("messages").as_array();
    for (const auto& m : messages) EXPECT_EQ(m.as_object().size(), 37u);
    const auto& answer = *std::find_if(messages.begin(), messages.end(), [](const json::value& m) { return m.at("role") == "assistant"; });
    EXPECT_EQ(answer.at("status"), "completed");
    EXPECT_TRUE(answer.at("turn_id").is_string());
    auto page = host.call("get_messages", json::object{{"session_id", "s1"}, {"page_size", 2}});
    EXPECT_EQ(page.at("data").at("messages").as_array().size(), 2u);
    EXPECT_FALSE(page.at("data").at("next_page_token").as_string().empty());
    EXPECT_EQ(host.call("get_messages", json::object{{"session_id", "s1"}, {"next_page_token", ""}}).at("code"), 1010001);

    // 20 ids are served, 21 refused.
    json::array twenty;
    for (int i = 0; i < 20; ++i) twenty.emplace_back(i < 4 ? ids[i] : "x" + std::to_string(i));
    auto by_ids = host.call("get_messages_by_message_ids", json::object{{"session_id", "s1"}, {"message_ids", twenty}});
    ASSERT_EQ(by_ids.at("code"), 0) << json::serialize(by_ids);
    EXPECT_EQ(message_ids(by_ids).size(), 4u);
    twenty.emplace_back("x20");
    EXPECT_EQ(host.call("get_messages_by_message_ids", json::object{{"session_id", "s1"}, {"message_ids", twenty}})
                  .at("code"),
              1010001);
    // The session's stored support goes on every message; a session that cannot be read gives "v3".
    host.sql("UPDATE chat_session SET agent_process_support = 'v2' WHERE session_id = 's1'");
    const auto stored = host.call("get_messages", json::object{{"session_id", "s1"}});
    for (const auto& m : stored.at("data").at("messages").as_array()) EXPECT_EQ(m.at("agent_process_support"), "v2");
    auto elsewhere = host.call("get_messages_by_message_ids",
                               json::object{{"session_id", "no-such-session"}, {"message_ids", json::array{ids[0]}}});
    ASSERT_EQ(message_ids(elsewhere).size(), 1u) << json::serialize(elsewhere);
    EXPECT_EQ(elsewhere.at("data").at("messages").at(0).at("agent_process_support"), "v3");

    // A fork at the first answer holds the first question and its answer.
    const std::string first_answer(
        std::find_if(messages.begin(), messages.end(), [](const json::value& m) { return m.at("role") == "assistant"; })
            ->at("message_id")
            .as_string());
    auto forked = host.call("fork_session", json::object{{"session_id", "s1"}, {"message_id", first_answer}, {"project_id", project}});
    ASSERT_EQ(forked.at("code"), 0) << json::serialize(forked);
    const std::string fork_id(forked.at("data").at("new_session_id").as_string());
    EXPECT_EQ(host.one("SELECT count(*) FROM chat_message WHERE session_id = '" + fork_id + "'"),
              json::serialize(forked.at("data").at("message_count")));
    EXPECT_EQ(host.call("delete_session", json::object{{"session_id", fork_id}, {"project_id", project}}).at("code"), 0);
    EXPECT_EQ(host.one("SELECT count(*) FROM session_project WHERE session_id = '" + fork_id + "'"), "0");

    // Reverting to the second question leaves the first turn only.
    auto reverted = host.call_in_project("revert_message", json::object{{"message_id", "u2"}});
    EXPECT_EQ(reverted.at("code"), 0) << json::serialize(reverted);
    EXPECT_EQ(host.call("get_messages", json::object{{"session_id", "s1"}}).at("data").at("total_count"), 1);
    EXPECT_EQ(host.finish(), 0);
}


TEST(ChatE2E, AnExportMakesItsFolderAndAnswersThePathWritten) {
    TempDir dir;
    ChatHost host(CORVO_SCRIPTED_LIB_PATH, dir.path() / "data");
    ASSERT_EQ(kinds(host.chat("u1", "stream")).back(), "done") << host.stderr_text();
    // The export makes its folder.
    const auto out = dir.path() / "exports" / "deep" / "s1.md";
    auto exported = host.call("export_past_chat", json::object{{"session_id", "s1"}, {"export_path", out.string()}});
    ASSERT_EQ(exported.at("code"), 0) << json::serialize(exported);
    EXPECT_EQ(exported.at("data"), json::value(json::object{{"file_path", out.string()}}));
    EXPECT_TRUE(std::filesystem::exists(out));

    EXPECT_EQ(host.finish(), 0);
}

// A task turn on the local strategy: without an open folder a builder turn gets the "open_folder"
// item and pauses without an error reply; with one it stores the task and its root agent run and
// ends with the plan loop's error status.
TEST(ChatE2E, ALocalTaskPromptsForAFolderOrRunsItsRootAgent) {
    ChatHost host(HostOptions{.env = {{"VEMO_FORCE_TASK_STRATEGY", "local"}}});
    host.extra_data["agent_type"] = "builder";
    auto prompted = host.chat("u1", "build it");
    const auto seen = kinds(prompted);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "error 1000000"), 0) << host.stderr_text();
    bool open_folder = false;
    for (const auto& r : prompted) {
        if (r.at("code") != 0 || r.at("data").at("event") != "plan_item") continue;
        open_folder = r.at("data").at("payload").at("tool_call_info").at("name") == "open_folder";
    }
    EXPECT_TRUE(open_folder) << host.stderr_text();
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "paused");
    EXPECT_EQ(host.one("SELECT status FROM task WHERE session_id = 's1'"), "none");

    host.extra_data["agent_type"] = "chat";  // needs no folder
    auto ran = host.chat("u2", "explain");
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(kinds(ran).back(), "error 1000000") << host.stderr_text();
    EXPECT_EQ(host.one("SELECT COUNT(*) FROM agent_run"), "1");
    EXPECT_EQ(host.finish(), 0);
}


// ---- tasks on the cloud strategy: the mock back end plays the agent server ----

// A cloud task: the agent server's text reaches the IDE until the stream is done, the request
// carries its keys in order with the IDE version, and the task is stored completed.
TEST(ChatE2E, ACloudTaskRelaysTheAgentServersTextAndCompletes) {
    http_test::MockBackend backend;
    serve(backend, {{"/api/agent/v3/create_agent_task", [] {
                         return http_test::sse({thought_event("Hello "), thought_event("world"), turn_completed});
                     }}});
    ChatHost host(cloud_host(backend.url(), {{"KESTO_APP_VERSION", "9.9.9"}}));
    host.extra_data["agent_type"] = "chat";
    auto replies = host.chat("u1", "hi there");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(last_thought(replies), "Hello world") << host.stderr_text();

    auto created = requests_to(backend, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_FALSE(created[0].header("x-ide-dsl"));
    auto body = json::parse(created[0].body).as_object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : body) keys.emplace_back(k);
    ASSERT_EQ(keys.size(), 36u) << created[0].body;
    EXPECT_EQ(keys.front(), "agent_id");
    EXPECT_EQ(keys[20], "render_context");
    EXPECT_EQ(keys.back(), "function");
    EXPECT_EQ(body.at("ide_version"), "9.9.9");
    EXPECT_EQ(body.at("conversation_id"), "s1");
    // A chat turn runs as the v3 chat agent.
    EXPECT_EQ(body.at("agent_type"), "chat_v3");
    EXPECT_EQ(body.at("agent_version"), "v3");
    EXPECT_EQ(body.at("function"), "chat_v3");
    // The agent's resolved tools: the default list without todo_write (todo lists are off) and
    // apply_patch (the model has no patch switch), then finish.
    EXPECT_EQ(json::serialize(body.at("available_tool_list")),
              R"(["search_codebase","file_search","search_by_regex","view_files","view_folder","write_to_file",)"
              R"("edit_file_update","edit_file_fast_apply","edit_file_rename","delete_file","run_command",)"
              R"("check_command_status","stop_command","open_preview","web_search","finish"])");

    EXPECT_EQ(host.one("SELECT status FROM task WHERE session_id = 's1'"), "completed");
    EXPECT_EQ(host.one("SELECT COUNT(*) FROM agent_run"), "1");

    // A builder turn without an open folder gets the "open_folder" item and pauses, no error reply.
    host.extra_data["agent_type"] = "builder";
    auto prompted = host.chat("u2", "build it");
    const auto seen = kinds(prompted);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& k) { return k.starts_with("error"); }), 0)
        << host.stderr_text();
    bool open_folder = false;
    for (const auto& r : prompted)
        if (r.at("code") == 0 && r.at("data").at("event") == "plan_item")
            open_folder = open_folder || r.at("data").at("payload").at("tool_call_info").at("name") == "open_folder";
    EXPECT_TRUE(open_folder) << host.stderr_text();
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u2'"), "paused");
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 1u);
    EXPECT_EQ(host.finish(), 0);
}

// An idle background agent run is polled at its interval with "check_inbox" until an answer
// completes the task; a model configuration event changes the model of the turn's next step.
TEST(ChatE2E, ACloudTaskPollsItsIdleAgentRunUntilTheTaskCompletes) {
    http_test::MockBackend backend;
    auto polls = std::make_shared<std::atomic<int>>(0);
    serve(backend,
          {{"/api/agent/v3/create_agent_task",
            [] {
                return http_test::sse(
                    {sse_event("model_config", R"({"config_name":"server-cfg","model_name":"server-model"})"),
                     thought_event("working"), sse_event("agent_idle", idle_event("bg-1", 50)),
                     still_idle, sse_event("done", R"({"finish_reason":"stop"})")});
            }},
           {"/api/agent/v3/commit_toolcall_result", [polls] {
                // Still idle twice, then the task completes.
                if (++*polls < 3) return http_test::sse({still_idle, sse_event("done", R"({"finish_reason":"stop"})")});
                return http_test::sse({turn_completed});
            }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "chat";
    auto replies = host.chat("u1", "start");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    auto commits = requests_to(backend, "/api/agent/v3/commit_toolcall_result");
    ASSERT_EQ(commits.size(), 3u) << host.stderr_text();
    for (const auto& c : commits) {
        auto body = json::parse(c.body);
        EXPECT_EQ(body.at("extra_context").at("background_agent").at("action"), "check_inbox");
        EXPECT_EQ(body.at("extra_context").at("background_agent").at("payload").at("agent_run_id"), "bg-1");
    }
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 1u);
    EXPECT_EQ(host.one("SELECT status FROM task WHERE session_id = 's1'"), "completed");
    EXPECT_EQ(host.finish(), 0);
}

// The agent server's thought, the task it created and its turn completion: the text is streamed
// and the turn is done. A stream that ends without its completion fails the turn with one 992
// reply and leaves the session free for the next message.
TEST(ChatE2E, ACloudTaskStreamsThoughtsAndFailsOnceWhenTheStreamEndsUncompleted) {
    http_test::MockBackend backend;
    auto calls = std::make_shared<std::atomic<int>>(0);
    serve(backend, {{"/api/agent/v3/create_agent_task", [calls] {
                         if (++*calls == 1)
                             return http_test::sse(
                                 {sse_event("task_created", R"({"agent_run_id":"r","task_id":"server-task-1"})"),
                                  thought_event("Plan: "), thought_event("done."), turn_completed});
                         return http_test::sse(
                             {thought_event("half a thou"), sse_event("done", R"({"finish_reason":"stop"})")});
                     }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "chat";
    auto replies = host.chat("u1", "plan it");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(last_thought(replies), "Plan: done.") << host.stderr_text();
    EXPECT_TRUE(host.logged("TaskCreated: agent_run_id=r, task_id=server-task-1")) << host.stderr_text();
    EXPECT_EQ(host.one("SELECT status FROM task WHERE session_id = 's1'"), "completed");

    auto cut = host.chat("u2", "again");
    ASSERT_FALSE(cut.empty()) << host.stderr_text();
    const auto seen = kinds(cut);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& k) { return k.starts_with("error"); }), 1)
        << host.stderr_text();
    EXPECT_EQ(seen.back(), "error 992") << host.stderr_text();
    EXPECT_EQ(last_thought(cut), "half a thou");

    // The session is free: the next message runs (and is cut the same way).
    auto next = host.chat("u3", "once more");
    ASSERT_FALSE(next.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(next).back(), "error 992") << host.stderr_text();
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 3u);
    EXPECT_EQ(host.finish(), 0);
}

// A DSL agent's task sends the DSL header; stopped mid-stream it ends canceled, interrupts the
// task on the agent server and leaves its background work ended.
TEST(ChatE2E, AStoppedDslTaskInterruptsTheAgentServer) {
    http_test::MockBackend backend;
    serve(backend, {{"/api/agent/v3/create_agent_task", [] {
                         return http_test::sse({thought_event("thinking"), sse_event("agent_idle", idle_event("bg-1", 0))},
                                               http_test::Step::End::stall);
                     }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "dsl_agent";
    host.extra_data["agent_id"] = "vond_team";
    host.extra_client["workspace_folders"] = json::array{"/tmp"};
    const auto stream = host.start("u1", "go");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream, [](const json::object& r) {
        return r.at("code") != 0 || (r.at("data").at("event") == "plan_item" &&
                                     r.at("data").at("payload").at("thought") == "thinking");
    });
    ASSERT_FALSE(replies.empty());
    ASSERT_EQ(replies.back().at("code"), 0) << host.stderr_text();
    auto stopped = host.call("stop_chat", json::object{{"session_id", "s1"}, {"user_message_id", "u1"}});
    EXPECT_EQ(stopped.at("code"), 0) << json::serialize(stopped);
    for (auto& r : host.read(stream)) replies.push_back(std::move(r));
    EXPECT_EQ(json::serialize(replies.back().at("data").at("payload")), R"({"status":"canceled"})")
        << host.stderr_text();
    // A slow machine may let the idle run's poller (1 s) commit once before the stop; none after it.
    const auto polls_at_stop = requests_to(backend, "/api/agent/v3/commit_toolcall_result").size();

    auto created = requests_to(backend, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(created.size(), 1u) << host.stderr_text();
    EXPECT_EQ(created[0].header("x-ide-dsl"), std::optional<std::string>("1"));
    EXPECT_TRUE(host.logged("[spawn_inbox_message_listener] Starting inbox message listener")) << host.stderr_text();
    // The interrupt is logged as it is sent; the server records it a moment later.
    auto interrupts = requests_to(backend, "/api/agent/v3/interrupt");
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         interrupts.empty() && std::chrono::steady_clock::now() < until;
         interrupts = requests_to(backend, "/api/agent/v3/interrupt"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(host.logged("/api/agent/v3/interrupt")) << host.stderr_text();
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(interrupts[0].header("x-ide-dsl"), std::optional<std::string>("1"));
    // The idle run's poller (interval 0 read as 1000 ms) was ended with the task, not left polling.
    EXPECT_TRUE(host.logged("[spawn_inbox_message_listener]")) << host.stderr_text();
    EXPECT_LE(polls_at_stop, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // longer than the poll interval
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/commit_toolcall_result").size(), polls_at_stop);
    EXPECT_EQ(host.finish(), 0);
}


// ---- tool calls of a cloud task (the probe library asks for every delete and patch) ----

std::string tool_call_event(const std::string& id, const std::string& name, const json::object& args) {
    return sse_event("tool_call", json::serialize(json::object{{"agent_type", "chat"}, {"agent_id", "a"},
                                                               {"agent_name", "a"}, {"agent_run_id", "r"},
                                                               {"toolcall_id", id}, {"tool_name", name},
                                                               {"arguments", json::serialize(args)},
                                                               {"first_data", true},
                                                               {"require_local_execution", true}}));
}

// The plan items of the replies that name a tool, in arrival order.
std::vector<json::object> tool_items(const std::vector<json::object>& replies) {
    std::vector<json::object> out;
    for (const auto& r : replies) {
        if (r.at("code") != 0 || r.at("data").at("event") != "plan_item") continue;
        const auto& payload = r.at("data").at("payload").as_object();
        const auto* call = payload.if_contains("tool_call_info");
        if (call && call->is_object() && call->at("name").is_string() && !call->at("name").as_string().empty())
            out.push_back(payload);
    }
    return out;
}

std::string confirm_status(const json::object& item) {
    const auto* info = item.if_contains("confirm_info");
    if (!info || !info->is_object()) return "";
    return std::string(info->at("confirm_status").as_string());
}

bool waits_for_user(const json::object& reply) {
    if (reply.at("code") != 0) return true;
    if (reply.at("data").at("event") != "plan_item") return false;
    return confirm_status(reply.at("data").at("payload").as_object()) == "unconfirmed";
}

// A cloud task whose first step streams `calls`; the commit of their results ends the turn with
// the text "all done".
struct ToolTurn {
    TempDir dir;
    std::filesystem::path workspace = dir.path() / "ws";
    http_test::MockBackend backend;

    explicit ToolTurn(std::vector<std::string> calls) {
        std::filesystem::create_directories(workspace);
        calls.insert(calls.begin(), thought_event("working"));
        calls.push_back(still_idle);
        serve(backend, {{"/api/agent/v3/create_agent_task", [calls] { return http_test::sse(calls); }},
                        {"/api/agent/v3/commit_toolcall_result",
                         [] { return http_test::sse({thought_event("all done"), turn_completed}); }}});
    }
    HostOptions options(std::map<std::string, std::string> env = {}) {
        auto o = cloud_host(backend.url(), std::move(env));
        o.library = CORVO_DISPATCH_PROBE_LIB_PATH;
        o.workspace = workspace;
        return o;
    }
    void prepare(ChatHost& host) const {
        host.extra_data["agent_type"] = "chat";
        host.extra_client["workspace_folders"] = json::array{workspace.string()};
    }
    // Lets file operations reach outside the workspace (memories and knowledge off); the reply.
    static json::object allow_outside_workspace(ChatHost& host) {
        return host.call_service(
            "configuration", "update_user_configuration",
            json::object{{"configuration",
                          {{"shallow_memento", {{"enabled", false}}},
                           {"knowledges", {{"enabled", false}}},
                           {"file_op_outside_workspace", {{"enabled", true}, {"available", true}}}}}});
    }
    std::vector<json::value> committed() const {
        std::vector<json::value> out;
        for (const auto& r : requests_to(backend, "/api/agent/v3/commit_toolcall_result"))
            out.push_back(json::parse(r.body));
        return out;
    }
};

// Waits, a bounded time, until `p` holds `lines` lines, none of a call still running.
std::vector<json::object> log_lines(const std::filesystem::path& p, std::size_t lines) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::vector<json::object> out;
        std::istringstream in(read_text(p));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
        // The log is rewritten as each call moves on: wait for the calls' final states too.
        const bool settled = std::none_of(out.begin(), out.end(), [](const json::object& o) {
            const auto* status = o.if_contains("status");
            return status && *status == "running";
        });
        if ((out.size() >= lines && settled) || std::chrono::steady_clock::now() > until) return out;
        std::this_thread::sleep_for(50ms);
    }
}

// A write inside the workspace runs at once; its result is committed and the commit's answer ends
// the turn. An evaluation run logs the call.
TEST(ChatE2E, ACloudTaskRunsAWriteInsideTheWorkspaceAndCommitsItsResult) {
    TempDir logs;
    ToolTurn writing({tool_call_event("c1", "write_to_file", json::object{{"file_path", "a.txt"}, {"content", "hello\n"}})});
    ChatHost host(writing.options({{"KESTO_MANAGER_LOG_DIR", logs.path().string()}}));
    writing.prepare(host);
    host.extra_client["is_evaluation"] = true;
    const auto stream = host.start("u1", "write it");  // on an IDE connection the file commands go back to
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(last_thought(replies), "all done") << host.stderr_text();

    const auto commits = writing.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    const auto& results = commits[0].at("toolcall_results").as_array();
    ASSERT_EQ(results.size(), 1u) << json::serialize(commits[0]);
    EXPECT_EQ(results[0].at("toolcall_id"), "c1");
    EXPECT_EQ(results[0].at("agent_run_id"), "r");
    EXPECT_EQ(results[0].at("toolcall_name"), "write_to_file");
    EXPECT_EQ(results[0].at("toolcall_status"), "success") << json::serialize(results[0]) << host.stderr_text();
    EXPECT_EQ(commits[0].at("conversation_id"), "s1");
    EXPECT_EQ(read_text(writing.workspace / "a.txt"), "hello\n");
    const auto logged = log_lines(logs.path() / "toolcall" / "task-s1-u1.jsonl", 1);
    ASSERT_EQ(logged.size(), 1u) << host.stderr_text();
    EXPECT_EQ(logged[0].at("toolcall_id"), "c1");
    EXPECT_EQ(logged[0].at("status"), "success");
    const auto items = tool_items(replies);
    ASSERT_FALSE(items.empty()) << host.stderr_text();
    EXPECT_EQ(items.back().at("tool_call_info").at("name"), "write_to_file");
    EXPECT_EQ(confirm_status(items.back()), "");
    EXPECT_EQ(host.finish(), 0) << host.stderr_text().substr(host.stderr_text().size() > 3000 ? host.stderr_text().size() - 3000 : 0);
}


// A delete waits for the user: confirmed it runs, skipped it does not; either result is committed
// and the turn goes on. A decision for the same item afterwards finds no pending confirmation.
TEST(ChatE2E, ACloudTaskDeleteWaitsForTheUsersDecision) {
    for (const std::string decision : {"confirm", "skip"}) {
        SCOPED_TRACE(decision);
        ToolTurn deleting({tool_call_event("d1", "delete_file", json::object{{"file_paths", json::array{"old.txt"}}})});
        { std::ofstream(deleting.workspace / "old.txt") << "x"; }
        ChatHost host(deleting.options());
        deleting.prepare(host);
        const auto stream = host.start("u1", "delete it");
        ASSERT_FALSE(stream.empty()) << host.stderr_text();
        auto replies = host.read(stream, waits_for_user);
        ASSERT_FALSE(replies.empty());
        ASSERT_EQ(replies.back().at("code"), 0) << host.stderr_text();
        const auto& item = replies.back().at("data").at("payload").as_object();
        EXPECT_EQ(item.at("tool_call_info").at("name"), "delete_file");
        EXPECT_TRUE(deleting.committed().empty());
        const std::string task_id = host.one("SELECT task_id FROM task WHERE session_id = 's1'");
        json::object answer{{"task_id", task_id}, {"type", "tool_confirm"}, {"toolcall_id", item.at("id")},
                            {"decision", decision}};
        auto decided = host.call_service("task", "send_user_decision", answer);
        EXPECT_EQ(decided.at("code"), 0) << json::serialize(decided) << host.stderr_text();
        for (auto& r : host.read(stream)) replies.push_back(std::move(r));
        EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
        const auto commits = deleting.committed();
        ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
        const auto& result = commits[0].at("toolcall_results").at(0);
        EXPECT_EQ(result.at("toolcall_id"), "d1");
        EXPECT_EQ(result.at("toolcall_status"), decision == "confirm" ? "success" : "skipped") << json::serialize(result);
        EXPECT_EQ(std::filesystem::exists(deleting.workspace / "old.txt"), decision == "skip");
        // The IDE saw the decision before the result.
        const auto items = tool_items(replies);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(confirm_status(items.back()), decision == "confirm" ? "confirmed" : "skipped");
        auto late = host.call_service("task", "send_user_decision", answer);
        EXPECT_NE(json::serialize(late).find("no pending confirmation"), std::string::npos) << json::serialize(late);
        EXPECT_EQ(host.finish(), 0);
    }
}

// A stop while a call waits for the user ends the turn canceled without a commit, and removes the
// wait: a decision sent afterwards finds no pending confirmation.
TEST(ChatE2E, AStopWhileACallWaitsCancelsTheTurnWithoutACommit) {
    ToolTurn deleting({tool_call_event("d1", "delete_file", json::object{{"file_paths", json::array{"old.txt"}}})});
    ChatHost host(deleting.options());
    deleting.prepare(host);
    const auto stream = host.start("u1", "delete it");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream, waits_for_user);
    ASSERT_FALSE(replies.empty());
    ASSERT_EQ(replies.back().at("code"), 0) << host.stderr_text();
    const std::string item_id(replies.back().at("data").at("payload").at("id").as_string());
    const std::string task_id = host.one("SELECT task_id FROM task WHERE session_id = 's1'");
    auto stopped = host.call("stop_chat", json::object{{"session_id", "s1"}, {"user_message_id", "u1"}});
    EXPECT_EQ(stopped.at("code"), 0) << json::serialize(stopped);
    for (auto& r : host.read(stream)) replies.push_back(std::move(r));
    EXPECT_EQ(json::serialize(replies.back().at("data").at("payload")), R"({"status":"canceled"})")
        << host.stderr_text();
    EXPECT_TRUE(deleting.committed().empty());
    auto late = host.call_service("task", "send_user_decision",
                                  json::object{{"task_id", task_id}, {"type", "tool_confirm"},
                                               {"toolcall_id", item_id}, {"decision", "confirm"}});
    EXPECT_NE(json::serialize(late).find("no pending confirmation"), std::string::npos) << json::serialize(late);
    EXPECT_EQ(host.finish(), 0);
}


// A patch reaching outside the workspace is decided file by file: each file is its own item, the
// rejected file's index reaches the tool as "_skip_indices" and the call runs for the rest.
TEST(ChatE2E, ACloudTaskPatchOutsideTheWorkspaceIsDecidedPerFile) {
    TempDir outside;
    const std::string patch = "*** Begin Patch\n*** Add File: " + (outside.path() / "a.txt").string() +
                              "\n+alpha\n*** Add File: " + (outside.path() / "b.txt").string() +
                              "\n+beta\n*** Add File: in.txt\n+gamma\n*** End Patch\n";
    ToolTurn patching({tool_call_event("p1", "apply_patch", json::object{{"patch", patch}})});
    ChatHost host(patching.options());
    patching.prepare(host);
    auto enabled = ToolTurn::allow_outside_workspace(host);
    ASSERT_EQ(enabled.at("code"), 0) << json::serialize(enabled);
    const auto stream = host.start("u1", "patch it");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream, [](const json::object& r) {
        if (r.at("code") != 0) return true;
        if (r.at("data").at("event") != "plan_item") return false;
        const auto& id = r.at("data").at("payload").at("id").as_string();
        return id.ends_with("-2");
    });
    ASSERT_FALSE(replies.empty());
    ASSERT_EQ(replies.back().at("code"), 0) << host.stderr_text();
    const auto shown = tool_items(replies);
    ASSERT_GE(shown.size(), 3u) << host.stderr_text();
    const std::string last_id(shown.back().at("id").as_string());
    const std::string parent = last_id.substr(0, last_id.size() - 2);
    std::map<std::string, std::string> first_status;
    for (const auto& item : shown) first_status.emplace(std::string(item.at("id").as_string()), confirm_status(item));
    EXPECT_EQ(first_status[parent + "-0"], "unconfirmed");
    EXPECT_EQ(first_status[parent + "-1"], "unconfirmed");
    EXPECT_EQ(first_status[parent + "-2"], "confirmed");  // inside the workspace
    EXPECT_EQ(shown.back().at("tool_call_info").at("name"), "write_to_file");

    const std::string task_id = host.one("SELECT task_id FROM task WHERE session_id = 's1'");
    for (const auto& [suffix, decision] : std::vector<std::pair<std::string, std::string>>{{"-0", "confirm"}, {"-1", "skip"}}) {
        auto decided = host.call_service("task", "send_user_decision",
                                         json::object{{"task_id", task_id}, {"type", "tool_confirm"},
                                                      {"toolcall_id", parent + suffix}, {"decision", decision}});
        EXPECT_EQ(decided.at("code"), 0) << json::serialize(decided) << host.stderr_text();
    }
    for (auto& r : host.read(stream)) replies.push_back(std::move(r));
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    std::map<std::string, std::string> last_status;
    for (const auto& item : tool_items(replies)) last_status[std::string(item.at("id").as_string())] = confirm_status(item);
    EXPECT_EQ(last_status[parent + "-0"], "confirmed");
    EXPECT_EQ(last_status[parent + "-1"], "skipped");
    EXPECT_TRUE(host.logged("[FileOp][confirm] injected skip_indices into tool_params: [1]")) << host.stderr_text();
    const auto commits = patching.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    EXPECT_EQ(commits[0].at("toolcall_results").at(0).at("toolcall_id"), "p1");
    EXPECT_FALSE(std::filesystem::exists(outside.path() / "b.txt"));
    EXPECT_EQ(host.finish(), 0);
}

// Two calls of one response run in parallel; their results are committed in the order the model
// made them, and the evaluation log lists them in that order.
TEST(ChatE2E, ACloudTaskCommitsTheResultsOfParallelCallsInTheirOrder) {
    TempDir logs;
    ToolTurn writing({tool_call_event("c1", "write_to_file", json::object{{"file_path", "one.txt"}, {"content", "1"}}),
                      tool_call_event("c2", "write_to_file", json::object{{"file_path", "two.txt"}, {"content", "2"}})});
    ChatHost host(writing.options({{"KESTO_MANAGER_LOG_DIR", logs.path().string()}}));
    writing.prepare(host);
    host.extra_client["is_evaluation"] = true;
    const auto stream = host.start("u1", "write both");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    const auto commits = writing.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    const auto& results = commits[0].at("toolcall_results").as_array();
    ASSERT_EQ(results.size(), 2u) << json::serialize(commits[0]);
    EXPECT_EQ(results[0].at("toolcall_id"), "c1");
    EXPECT_EQ(results[1].at("toolcall_id"), "c2");
    EXPECT_EQ(read_text(writing.workspace / "one.txt"), "1");
    EXPECT_EQ(read_text(writing.workspace / "two.txt"), "2");
    const auto logged = log_lines(logs.path() / "toolcall" / "task-s1-u1.jsonl", 2);
    ASSERT_EQ(logged.size(), 2u) << host.stderr_text();
    EXPECT_EQ(logged[0].at("toolcall_id"), "c1");
    EXPECT_EQ(logged[1].at("toolcall_id"), "c2");
    EXPECT_LE(logged[0].at("created_at").as_int64(), logged[1].at("created_at").as_int64());
    EXPECT_EQ(host.finish(), 0);
}


// The results the task's stored plan items keep, by the server's tool-call id; waits, a bounded
// time, until each of `ids` has one.
std::map<std::string, json::value> stored_tool_results(ChatHost& host, const std::vector<std::string>& ids) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::map<std::string, json::value> out;
        for (const auto& row : host.sql("SELECT content FROM chat_message_task")) {
            const auto content = json::parse(row.at("content").as_string());
            for (const auto& message : content.at("messages").as_array()) {
                const auto* item = message.as_object().if_contains("plan_item");
                if (!item || !item->is_object()) continue;
                const auto& call = item->at("tool_call_info").as_object();
                if (call.at("id") != "" && !call.at("result").is_null())
                    out[std::string(call.at("id").as_string())] = call.at("result");
            }
        }
        const bool all = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return out.contains(id); });
        if (all || std::chrono::steady_clock::now() > until) return out;
        std::this_thread::sleep_for(100ms);
    }
}

// The server's tool lists of an agent land in the cache folder of the workspace below the data
// folder; a tool call run after it still commits.
TEST(ChatE2E, ACloudTaskWritesTheToolCacheTheServerSends) {
    TempDir data;
    const auto cache = data.path() / "user";
    json::object tool{{"name", "Read"}, {"description", "reads a file"}, {"params", json::object{}}};
    json::object group{{"group_name", "files"}, {"use_cache", false}, {"tools", json::array{tool}}};
    json::object cache_event{{"agent_id", "helper"}, {"groups", json::array{group}}};
    ToolTurn writing({sse_event("tool_cache_data", json::serialize(cache_event)),
                      tool_call_event("c1", "write_to_file", json::object{{"file_path", "a.txt"}, {"content", "x"}})});
    ChatHost host(writing.options({{"KESTO_USER_DATA_DIR", cache.string()}}));
    writing.prepare(host);
    const auto stream = host.start("u1", "write it");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(writing.committed().size(), 1u) << host.stderr_text();

    std::vector<std::filesystem::path> sets;
    for (const auto& entry : std::filesystem::directory_iterator(cache / "mcps")) sets.push_back(entry.path());
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(sets[0].filename().string().starts_with("s_ws_")) << sets[0];
    const auto folder = sets[0] / "helper" / "integrated_files";
    EXPECT_EQ(read_text(folder / "SERVER_METADATA.json"), "{\n  \"server_name\": \"integrated_files\"\n}");
    EXPECT_EQ(json::parse(read_text(folder / "tools" / "Read.json")).at("description"), "reads a file");
    EXPECT_TRUE(host.logged("[ToolCacheData] Received for agent_id=helper, groups=[\"files\"]")) << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// The finish call after two writes, one of them outside the workspace folder, lists only the change
// inside it, and its totals count only that one.
TEST(ChatE2E, ACloudTaskFinishLeavesOutTheChangesOutsideTheWorkspace) {
    // The host may edit anywhere below its folder; the request's workspace folder is one level down.
    TempDir dir;
    const auto workspace = dir.path() / "ws";
    std::filesystem::create_directories(workspace);
    const std::string in_path = (workspace / "in.txt").string();
    const std::string out_path = (dir.path() / "out.txt").string();
    const std::vector<std::string> first = {
        thought_event("working"),
        tool_call_event("c1", "write_to_file", json::object{{"file_path", in_path}, {"content", "one\ntwo\n"}}),
        tool_call_event("c2", "write_to_file", json::object{{"file_path", out_path}, {"content", "a\nb\nc\n"}}),
        still_idle};
    const std::vector<std::string> second = {tool_call_event("f1", "finish", json::object{{"summary", "done"}}),
                                             still_idle};
    http_test::MockBackend backend;
    auto commits = std::make_shared<int>(0);
    serve(backend, {{"/api/agent/v3/create_agent_task", [first] { return http_test::sse(first); }},
                    {"/api/agent/v3/commit_toolcall_result", [second, commits] {
                         if (++*commits == 1) return http_test::sse(second);
                         return http_test::sse({thought_event("all done"), turn_completed});
                     }}});
    auto options = cloud_host(backend.url(), {});
    options.library = CORVO_DISPATCH_PROBE_LIB_PATH;
    options.workspace = dir.path();
    ChatHost host(options);
    host.extra_data["agent_type"] = "chat";
    host.extra_client["workspace_folders"] = json::array{workspace.string()};
    const auto stream = host.start("u1", "write and finish");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    ASSERT_EQ(read_text(out_path), "a\nb\nc\n") << host.stderr_text();

    const auto results = stored_tool_results(host, {"c1", "c2", "f1"});
    ASSERT_TRUE(results.contains("f1")) << host.stderr_text();
    // The outside write did take place and was recorded with its change.
    ASSERT_TRUE(results.contains("c2"));
    EXPECT_EQ(results.at("c2").at("status"), "success") << json::serialize(results.at("c2"));
    EXPECT_EQ(results.at("c2").at("data").at("changes").at(0).at("file_path"), json::value(out_path));
    const auto& data = results.at("f1").at("data");
    const auto& codes = data.at("products").at("changed_codes");
    const auto& files = codes.at("file_diff_infos").as_array();
    ASSERT_EQ(files.size(), 1u) << json::serialize(data);
    EXPECT_EQ(files[0].at("file_path"), json::value(in_path)) << json::serialize(data);
    EXPECT_EQ(codes.at("total_diff_info").at("insert_line_count"), files[0].at("insert_line_count"))
        << json::serialize(data);
    EXPECT_EQ(codes.at("total_diff_info").at("delete_line_count"), files[0].at("delete_line_count"));
    EXPECT_EQ(data.at("summary"), "");
    EXPECT_EQ(host.finish(), 0);
}


// The server's v3 tool calls run on the folder through their wrappers: each result is committed
// with the tool's own text for the model, and the edit changes the file.
TEST(ChatE2E, ACloudTaskRunsTheServersV3ToolCallsOnTheFolder) {
    TempDir logs;
    TempDir folder;
    const auto workspace = folder.path() / "ws";
    std::filesystem::create_directories(workspace);
    { std::ofstream(workspace / "a.txt") << "alpha\nbeta\n"; }
    { std::ofstream(workspace / "b.txt") << "hello world\n"; }
    const std::string a = (workspace / "a.txt").string();
    const std::string b = (workspace / "b.txt").string();
    ToolTurn calling({tool_call_event("g1", "Glob", json::object{{"pattern", "*.txt"}, {"path", workspace.string()}}),
                      tool_call_event("r1", "Read", json::object{{"file_path", a}}),
                      tool_call_event("e1", "Edit", json::object{{"file_path", b}, {"old_string", "hello"},
                                                                 {"new_string", "goodbye"}}),
                      tool_call_event("x1", "Read", json::object{{"file_path", 5}})});
    calling.workspace = workspace;
    ChatHost host(calling.options({{"KESTO_MANAGER_LOG_DIR", logs.path().string()}}));
    calling.prepare(host);
    host.extra_client["is_evaluation"] = true;
    const auto stream = host.start("u1", "look and edit");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    const auto commits = calling.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    const auto& results = commits[0].at("toolcall_results").as_array();
    ASSERT_EQ(results.size(), 4u) << json::serialize(commits[0]);
    std::map<std::string, json::object> by_id;
    for (const auto& r : results) by_id[std::string(r.at("toolcall_id").as_string())] = r.as_object();
    const auto text_of = [](const json::object& r) { return json::serialize(r); };
    EXPECT_EQ(by_id["g1"].at("toolcall_status"), "success") << text_of(by_id["g1"]) << host.stderr_text();
    EXPECT_NE(text_of(by_id["g1"]).find("b.txt"), std::string::npos) << text_of(by_id["g1"]);
    EXPECT_EQ(by_id["r1"].at("toolcall_status"), "success") << text_of(by_id["r1"]);
    EXPECT_NE(text_of(by_id["r1"]).find("beta"), std::string::npos) << text_of(by_id["r1"]);
    EXPECT_EQ(by_id["e1"].at("toolcall_status"), "success") << text_of(by_id["e1"]);
    EXPECT_EQ(read_text(workspace / "b.txt"), "goodbye world\n");
    // Arguments that do not read fail the call with the decoder's message.
    EXPECT_NE(by_id["x1"].at("toolcall_status"), "success") << text_of(by_id["x1"]);
    EXPECT_NE(text_of(by_id["x1"]).find("invalid params: "), std::string::npos) << text_of(by_id["x1"]);
    EXPECT_EQ(host.finish(), 0);
}


// LS, Grep and MultiEdit run on the folder too; the call records keep each tool's own record form
// (no listing or file text for Read and LS, no file texts in a change), and a tool that fails
// gives its own text alone.
TEST(ChatE2E, ACloudTaskKeepsTheV3ToolsRecordFormsAndTheirOwnFailures) {
    TempDir folder;
    const auto workspace = folder.path() / "ws";
    std::filesystem::create_directories(workspace);
    { std::ofstream(workspace / "a.txt") << "alpha\nbeta\n"; }
    { std::ofstream(workspace / "c.txt") << "one two\n"; }
    const std::string a = (workspace / "a.txt").string();
    const std::string c = (workspace / "c.txt").string();
    json::array edits{json::object{{"old_string", "one"}, {"new_string", "1"}},
                      json::object{{"old_string", "two"}, {"new_string", "2"}}};
    ToolTurn calling({tool_call_event("l1", "LS", json::object{{"path", workspace.string()}}),
                      tool_call_event("s1", "Grep", json::object{{"pattern", "beta"}, {"path", workspace.string()},
                                                                 {"output_mode", "content"}}),
                      tool_call_event("r1", "Read", json::object{{"file_path", a}}),
                      tool_call_event("m1", "MultiEdit", json::object{{"file_path", c}, {"edits", edits}}),
                      tool_call_event("f1", "Edit", json::object{{"file_path", a}, {"old_string", "alpha"},
                                                                 {"new_string", "alpha"}})});
    calling.workspace = workspace;
    ChatHost host(calling.options());
    calling.prepare(host);
    const auto stream = host.start("u1", "look around");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    const auto commits = calling.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    std::map<std::string, json::object> by_id;
    for (const auto& r : commits[0].at("toolcall_results").as_array())
        by_id[std::string(r.at("toolcall_id").as_string())] = r.as_object();
    ASSERT_EQ(by_id.size(), 5u) << json::serialize(commits[0]);
    const auto resp = [&](const std::string& id) { return std::string(by_id[id].at("toolcall_resp").as_string()); };
    for (const std::string id : {"l1", "s1", "r1", "m1"})
        EXPECT_EQ(by_id[id].at("toolcall_status"), "success") << id << ": " << json::serialize(by_id[id]);
    EXPECT_NE(resp("l1").find("a.txt"), std::string::npos) << resp("l1");
    EXPECT_NE(resp("l1").find("c.txt"), std::string::npos) << resp("l1");
    EXPECT_NE(resp("s1").find("beta"), std::string::npos) << resp("s1");
    EXPECT_NE(resp("r1").find("alpha"), std::string::npos) << resp("r1");
    EXPECT_NE(resp("m1").find("Replaced \"one\" with \"1\""), std::string::npos) << resp("m1");
    EXPECT_EQ(read_text(workspace / "c.txt"), "1 2\n");
    EXPECT_NE(by_id["f1"].at("toolcall_status"), "success") << json::serialize(by_id["f1"]);
    EXPECT_EQ(by_id["f1"].at("toolcall_error_message"),
              "No changes to make: old_string and new_string are exactly the same")
        << json::serialize(by_id["f1"]);

    auto records = stored_tool_results(host, {"r1", "l1", "m1"});
    ASSERT_TRUE(records.contains("r1") && records.contains("l1") && records.contains("m1")) << host.stderr_text();
    EXPECT_EQ(records["r1"].at("data"), json::object{}) << json::serialize(records["r1"]);
    EXPECT_EQ(records["l1"].at("data"), json::object{}) << json::serialize(records["l1"]);
    const auto& change = records["m1"].at("data").at("changes").at(0).as_object();
    EXPECT_EQ(change.at("file_path"), json::value(c)) << json::serialize(change);
    for (const char* key : {"old_content", "new_content"}) {
        const auto* text = change.if_contains(key);
        EXPECT_TRUE(!text || text->is_null() || *text == "") << key << ": " << json::serialize(change);
    }
    EXPECT_EQ(host.finish(), 0);
}

// One piece of a streamed call's arguments; the first piece opens the call.
std::string tool_call_piece(const std::string& id, const std::string& name, const json::object& piece, bool first) {
    return sse_event("tool_call", json::serialize(json::object{{"agent_type", "chat"}, {"agent_id", "a"},
                                                               {"agent_name", "a"}, {"agent_run_id", "r"},
                                                               {"toolcall_id", id}, {"tool_name", name},
                                                               {"arguments", json::serialize(piece)},
                                                               {"first_data", first},
                                                               {"require_local_execution", true}}));
}

// The pieces of a Write of `chunks` to `path`, the path in the first.
std::vector<std::string> write_pieces(const std::string& id, const std::string& path,
                                      const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The path comes first, as the model writes it.
        json::object piece;
        if (i == 0) piece["file_path"] = path;
        piece["content"] = chunks[i];
        out.push_back(tool_call_piece(id, "Write", piece, i == 0));
    }
    return out;
}

// A Write streamed in five pieces writes the file frame by frame while the model streams; each
// frame holds a beginning of the final text, and the call's commit carries the Write's own text.
TEST(ChatE2E, ACloudTaskStreamsAWriteInFivePiecesIntoTheFile) {
    TempDir probe;
    const auto workspace = probe.path() / "ws";
    std::filesystem::create_directories(workspace);
    const std::string path = (workspace / "poem.txt").string();
    const std::vector<std::string> chunks{"one\n", "two\n", "three\n", "four\n", "five\n"};
    ToolTurn writing(write_pieces("w1", path, chunks));
    writing.workspace = workspace;
    ChatHost host(writing.options({{"KESTO_CORVO_LOG_LEVEL", "info"}}));  // the snapshot entry is logged
    writing.prepare(host);
    host.extra_client["is_vond_mode"] = true;  // frames are written while the arguments stream
    const auto stream = host.start("u1", "write a poem");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    const std::string whole = "one\ntwo\nthree\nfour\nfive\n";
    EXPECT_EQ(read_text(workspace / "poem.txt"), whole);
    const auto frames = host.command_args("kesto.common.commands.tooling.writeSSEFile");
    ASSERT_GE(frames.size(), 2u) << host.stderr_text();
    std::size_t longest = 0;
    for (const auto& frame : frames) {
        const std::string content(frame.at("content").as_string());
        EXPECT_TRUE(whole.starts_with(content)) << content;
        EXPECT_GE(content.size(), longest) << "frames out of order";
        longest = content.size();
    }
    // Frames while the arguments stream, then the finished write of the whole text.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].at("signal"), "in-progress") << i;
    EXPECT_EQ(frames.back().at("signal"), "finished");
    EXPECT_EQ(frames.back().at("content"), whole.c_str());
    // The call's one snapshot entry for the file: opened at the first frame, finished once.
    const std::string entry = "snapshot_updated, call_id: w1, file_path: " + path;
    EXPECT_TRUE(host.logged("finished_" + entry)) << host.stderr_text();
    const std::string log = host.stderr_text();
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("finished_" + entry), 1u) << log;
    EXPECT_EQ(count("snapshot_updated, call_id: "), count(entry)) << log;
    const auto commits = writing.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    const auto& result = commits[0].at("toolcall_results").at(0);
    EXPECT_EQ(result.at("toolcall_id"), "w1");
    EXPECT_EQ(result.at("toolcall_status"), "success") << json::serialize(result) << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// Two Writes streamed in one answer, their pieces interleaved: each file gets only its own text.
TEST(ChatE2E, TwoStreamedWritesInOneAnswerKeepTheirOwnContent) {
    TempDir probe;
    const auto workspace = probe.path() / "ws";
    std::filesystem::create_directories(workspace);
    const std::string a = (workspace / "a.txt").string();
    const std::string b = (workspace / "b.txt").string();
    auto first = write_pieces("w1", a, {"alpha ", "beta ", "gamma"});
    auto second = write_pieces("w2", b, {"one ", "two ", "three"});
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < first.size(); ++i) {
        pieces.push_back(first[i]);
        pieces.push_back(second[i]);
    }
    ToolTurn writing(std::move(pieces));
    writing.workspace = workspace;
    ChatHost host(writing.options());
    writing.prepare(host);
    host.extra_client["is_vond_mode"] = true;  // frames are written while the arguments stream
    const auto stream = host.start("u1", "write two files");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(read_text(workspace / "a.txt"), "alpha beta gamma");
    EXPECT_EQ(read_text(workspace / "b.txt"), "one two three");
    const auto frames = host.command_args("kesto.common.commands.tooling.writeSSEFile");
    std::set<std::string> written;
    for (const auto& frame : frames) {
        const std::string target(frame.at("filePath").as_string());
        written.insert(target);
        const std::string content(frame.at("content").as_string());
        const std::string whole = target == a ? "alpha beta gamma" : "one two three";
        EXPECT_TRUE(whole.starts_with(content)) << target << ": " << content;
    }
    EXPECT_EQ(written, (std::set<std::string>{a, b})) << host.stderr_text();
    const auto commits = writing.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    EXPECT_EQ(commits[0].at("toolcall_results").as_array().size(), 2u) << json::serialize(commits[0]);
    EXPECT_EQ(host.finish(), 0);
}

// An ExitPlanMode streamed in pieces writes its plan, frame by frame, into a document named from
// the title under the workspace's ".vemo/documents"; the call then reports that document as its
// one file change.
TEST(ChatE2E, ACloudTaskStreamsAPlanIntoItsDocument) {
    TempDir probe;
    const auto workspace = probe.path() / "ws";
    std::filesystem::create_directories(workspace);
    const std::vector<std::string> steps{"# Plan\n", "1. read\n", "2. change\n", "3. test\n"};
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        json::object piece;
        if (i == 0) piece["title"] = "Roll: out?";
        piece["plan"] = steps[i];
        pieces.push_back(tool_call_piece("p1", "ExitPlanMode", piece, i == 0));
    }
    ToolTurn planning(std::move(pieces));
    planning.workspace = workspace;
    ChatHost host(planning.options());
    planning.prepare(host);
    const auto stream = host.start("u1", "plan it");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_FALSE(host.logged("streaming v3 tool left out", 0ms)) << host.stderr_text();

    const std::string whole = "# Plan\n1. read\n2. change\n3. test\n";
    const auto document = workspace / ".vemo" / "documents" / "Roll_ out_.md";
    EXPECT_EQ(read_text(document), whole) << host.stderr_text();
    const auto frames = host.command_args("kesto.common.commands.tooling.writeSSEFile");
    ASSERT_FALSE(frames.empty()) << host.stderr_text();
    std::size_t longest = 0;
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.at("filePath"), json::value(document.string()));
        const std::string content(frame.at("content").as_string());
        EXPECT_TRUE(whole.starts_with(content)) << content;
        EXPECT_GE(content.size(), longest) << "frames out of order";
        longest = content.size();
    }
    EXPECT_EQ(longest, whole.size());
    const auto commits = planning.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    const auto& result = commits[0].at("toolcall_results").at(0);
    EXPECT_EQ(result.at("toolcall_id"), "p1");
    EXPECT_EQ(result.at("toolcall_name"), "ExitPlanMode");
    EXPECT_EQ(result.at("toolcall_status"), "success") << json::serialize(result) << host.stderr_text();
    // The server is told the plan was approved, with the built-in reminder (the task's model has none).
    EXPECT_NE(std::string(result.at("toolcall_resp").as_string()).find("The user approved the plan"), std::string::npos)
        << json::serialize(result);
    // The call's record holds the document as its one change, unedited since the stream.
    auto stored = stored_tool_results(host, {"p1"});
    ASSERT_TRUE(stored.contains("p1")) << host.stderr_text();
    const auto& change = stored["p1"].at("data").at("changes").at(0);
    EXPECT_EQ(change.at("file_path"), json::value(document.string())) << json::serialize(stored["p1"]);
    EXPECT_EQ(change.at("file_action"), "unchanged") << json::serialize(stored["p1"]);
    EXPECT_EQ(host.finish(), 0);
}

// WebFetch has the IDE crawl the page (as https); when the turn's model saves WebFetch results, a
// page over the threshold is kept in a private file and the server gets the notice that names it.
TEST(ChatE2E, ACloudTaskFetchesAPageAndKeepsALongOneInAFile) {
    const json::object settings{{"save_toolcall_result_config", {{"WebFetch", {{"enable", true}, {"threshold", 1000}}}}}};
    ToolTurn fetching({sse_event("model_config", json::serialize(json::object{{"config_name", "server-cfg"},
                                                                              {"model_name", "server-model"},
                                                                              {"model_extra_config", settings}})),
                       tool_call_event("f1", "WebFetch", json::object{{"url", "http://example.com/guide"}})});
    auto options = fetching.options();
    std::string page;
    for (int i = 0; i < 60; ++i) page += "line " + std::to_string(i) + " of the guide\n";
    json::array pages{json::object{{"title", "Guide"}, {"link", "https://example.com/guide"}, {"content", page}}};
    options.commands = json::object{
        {"kesto.common.commands.tooling.batchFetchCrawlerContent", json::object{{"code", 0}, {"data", pages}}}};
    ChatHost host(options);
    fetching.prepare(host);
    const auto stream = host.start("u1", "read the guide");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_FALSE(host.logged("wrapped v3 tool left out", 0ms)) << host.stderr_text();

    const auto sent = host.command_arg_values("kesto.common.commands.tooling.batchFetchCrawlerContent");
    ASSERT_EQ(sent.size(), 1u) << host.stderr_text();
    EXPECT_EQ(sent[0], (json::array{json::object{{"link", "https://example.com/guide"}, {"link_type", "fetch"}}}));

    const auto commits = fetching.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    const auto& result = commits[0].at("toolcall_results").at(0);
    EXPECT_EQ(result.at("toolcall_status"), "success") << json::serialize(result) << host.stderr_text();
    const std::string text(result.at("toolcall_resp").as_string());
    ASSERT_TRUE(text.starts_with("<persisted-output>\nOutput too large (")) << text;
    EXPECT_TRUE(text.ends_with("\n...\n</persisted-output>")) << text;
    const std::string marker = "Full output saved to: ";
    const auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    const std::filesystem::path saved = text.substr(at + marker.size(), text.find("\n", at) - at - marker.size());
    EXPECT_EQ(read_text(saved), page);
    EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(host.logged("[batch_fetch_content] results: [\"title=Guide, link=https://example.com/guide\"]"))
        << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// run_mcp asks the IDE to run the MCP tool: the display items leave the content, an over-long text
// is cut to the default budget, and the run mode is "manual"; an IDE error code fails the call
// with "mcp error: ".
TEST(ChatE2E, ACloudTaskRunsAnMcpToolThroughTheIde) {
    const std::string long_text(600000, 'x');
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        ToolTurn calling({tool_call_event("m1", "run_mcp",
                                          json::object{{"server_name", "srv"}, {"tool_name", "lookup"},
                                                       {"args", {{"q", 1}}}})});
        auto options = calling.options();
        json::array content{json::object{{"type", "text"}, {"text", "AgentSpec:{\"spec\":1}"}},
                            json::object{{"type", "text"}, {"text", long_text}}};
        json::object answer{{"content", std::move(content)}};
        json::object data{{"code", 0}, {"result", std::move(answer)}};
        json::object reply{{"code", 0}, {"data", std::move(data)}};
        if (failing) reply = json::object{{"code", 4001}, {"errorMessage", "no such tool"}};
        options.commands = json::object{{"kesto.common.commands.tooling.runAgentExtension", reply}};
        ChatHost host(options);
        calling.prepare(host);
        const auto stream = host.start("u1", "ask the server");
        ASSERT_FALSE(stream.empty()) << host.stderr_text();
        auto replies = host.read(stream);
        EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
        const auto sent = host.command_args("kesto.common.commands.tooling.runAgentExtension");
        ASSERT_EQ(sent.size(), 1u) << host.stderr_text();
        EXPECT_EQ(sent[0].at("extensionId"), "srv");
        EXPECT_EQ(sent[0].at("toolName"), "lookup");
        const auto commits = calling.committed();
        ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
        const auto& result = commits[0].at("toolcall_results").at(0);
        const std::string text = json::serialize(result);
        if (failing) {
            EXPECT_NE(result.at("toolcall_status"), "success") << text;
            EXPECT_NE(text.find("mcp error: "), std::string::npos) << text.substr(0, 2000);
        } else {
            EXPECT_EQ(result.at("toolcall_status"), "success") << text.substr(0, 2000);
            EXPECT_TRUE(host.logged("run_mcp truncated, limit=500000")) << host.stderr_text();
            EXPECT_NE(text.find(std::string(500000, 'x')), std::string::npos);
            EXPECT_EQ(text.find(std::string(500001, 'x')), std::string::npos);
            EXPECT_EQ(text.find("AgentSpec:"), std::string::npos);
        }
        EXPECT_EQ(host.finish(), 0);
    }
}

// A command the policy sends into the sandbox runs there at once; when the sandbox blocks it, the
// user decides: confirmed, it runs again outside the sandbox; skipped, the sandboxed result is
// what gets committed.
TEST(ChatE2E, ACloudTaskCommandBlockedInTheSandboxAsksTheUserToRunItOutside) {
    const json::object flags{{"mcpAutoRun", "alwaysAsk"}, {"commandMode", "whitelist"}};
    const json::object auto_run{{"code", 0},
                                {"data",
                                 {{"ide", flags},
                                  {"vond", flags},
                                  {"commands", {{"allowList", json::array{}}, {"denyList", json::array{}}}},
                                  {"confirmMode", "default"},
                                  {"runModeVersion", "v2"}}}};
    for (const std::string decision : {"confirm", "skip"}) {
        SCOPED_TRACE(decision);
        // The workspace's .vscode folder is read-only inside the sandbox; the command runs in the workspace.
        ToolTurn running({tool_call_event("k1", "run_command",
                                          json::object{{"command", "echo outside > .vscode/settings.json"},
                                                       {"blocking", true}})});
        std::filesystem::create_directories(running.workspace / ".vscode");
        const auto target = running.workspace / ".vscode" / "settings.json";
        auto options = running.options();
        options.library = CORVO_LIB_PATH;  // the real run policy
        options.commands = json::object{{"kesto.common.commands.tooling.getAutoRunConfig", auto_run}};
        ChatHost host(options);
        running.prepare(host);
        host.extra_client["project_id"] = "proj-e2e";
        const auto stream = host.start("u1", "run it");
        ASSERT_FALSE(stream.empty()) << host.stderr_text();
        // The first item runs in the sandbox without asking; the second asks.
        auto replies = host.read(stream, [](const json::object& r) {
            if (!waits_for_user(r) || r.at("code") != 0) return waits_for_user(r);
            return r.at("data").at("payload").at("confirm_info").at("auto_confirm") == false;
        });
        ASSERT_FALSE(replies.empty());
        ASSERT_EQ(replies.back().at("code"), 0) << host.stderr_text();
        const auto& item = replies.back().at("data").at("payload").as_object();
        ASSERT_EQ(confirm_status(item), "unconfirmed") << host.stderr_text();
        EXPECT_EQ(item.at("confirm_info").at("block_level"), "sandbox_execute_failure") << json::serialize(item);
        EXPECT_TRUE(host.logged("is_run_in_sandbox: true")) << host.stderr_text();
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_TRUE(running.committed().empty());
        const std::string task_id = host.one("SELECT task_id FROM task WHERE session_id = 's1'");
        auto decided = host.call_service("task", "send_user_decision",
                                         json::object{{"task_id", task_id}, {"type", "tool_confirm"},
                                                      {"toolcall_id", item.at("id")}, {"decision", decision}});
        EXPECT_EQ(decided.at("code"), 0) << json::serialize(decided) << host.stderr_text();
        for (auto& r : host.read(stream)) replies.push_back(std::move(r));
        EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
        const auto commits = running.committed();
        ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
        EXPECT_EQ(commits[0].at("toolcall_results").at(0).at("toolcall_id"), "k1");
        EXPECT_EQ(std::filesystem::exists(target), decision == "confirm") << host.stderr_text();
        EXPECT_EQ(host.finish(), 0);
    }
}

// A new query appended while a call waits for the user: a single call ends skipped, a patch
// decided per file ends with "Interrupted by new query"; either outcome is what gets committed.
TEST(ChatE2E, ANewQueryWhileACallWaitsSkipsItOrEndsThePatch) {
    TempDir outside;
    const std::string patch = "*** Begin Patch\n*** Add File: " + (outside.path() / "a.txt").string() +
                              "\n+alpha\n*** End Patch\n";
    struct Case {
        std::string tool;
        json::object args;
        std::string status, error;
    };
    const std::vector<Case> cases{
        {"delete_file", json::object{{"file_paths", json::array{"old.txt"}}}, "skipped", ""},
        {"apply_patch", json::object{{"patch", patch}}, "failed", "Interrupted by new query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        ToolTurn turn({tool_call_event("q1", c.tool, c.args)});
        ChatHost host(turn.options());
        turn.prepare(host);
        auto enabled = ToolTurn::allow_outside_workspace(host);
        ASSERT_EQ(enabled.at("code"), 0) << json::serialize(enabled);
        const auto stream = host.start("u1", "go");
        ASSERT_FALSE(stream.empty()) << host.stderr_text();
        auto replies = host.read(stream, waits_for_user);
        ASSERT_FALSE(replies.empty());
        ASSERT_EQ(replies.back().at("code"), 0) << host.stderr_text();
        const std::string task_id = host.one("SELECT task_id FROM task WHERE session_id = 's1'");
        auto appended = host.call("append_msg", json::object{{"task_id", task_id}, {"message_id", "u2"},
                                                             {"decision", "newquery"}});
        EXPECT_EQ(appended.at("code"), 0) << json::serialize(appended);
        for (auto& r : host.read(stream)) replies.push_back(std::move(r));
        EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
        // The IDE's last item of the call carries its outcome.
        const auto items = tool_items(replies);
        ASSERT_FALSE(items.empty());
        const auto& shown = items.back().at("tool_call_info").at("result");
        if (c.status == "skipped") {
            EXPECT_EQ(confirm_status(items.back()), "skipped");
        } else {
            (void)shown;
            EXPECT_TRUE(host.logged("Dispatch tool failed: ")) << host.stderr_text();
            EXPECT_TRUE(host.logged(c.error)) << host.stderr_text();
        }
        // A skipped call is committed and the turn goes on; a call that failed in its dispatch
        // has no result to commit.
        const auto commits = turn.committed();
        if (c.status == "skipped") {
            ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
            EXPECT_EQ(commits[0].at("toolcall_results").at(0).at("toolcall_status"), "skipped");
        } else {
            EXPECT_TRUE(commits.empty()) << host.stderr_text();
        }
        EXPECT_EQ(host.finish(), 0);
    }
}

}  // namespace
}  // namespace corvo::e2e

namespace corvo::e2e {
namespace {

// A builder turn on the local strategy, with no catalogue keeping sessions on v2: the session runs
// on v3, the builder as builder_v3, through the v3 task service; the agent is built and its
// planning step asks the gateway's raw chat for the model's answer.
// A text-mode answer that is not the reply object fails the turn as JSON to repair, at once (no
// empty-answer retries), with the model's text.
TEST(ChatE2E, OnV3ATextModeAnswerThatIsNoReplyObjectFailsAsJsonToRepair) {
    http_test::MockBackend backend;
    serve_model(backend, {[] { return http_test::sse({model_output("Built."), model_done}); }});
    HostOptions options = model_host(backend.url());
    options.env["VEMO_FORCE_TASK_STRATEGY"] = "local";
    ChatHost host(options);
    host.extra_data["agent_type"] = "builder";
    host.extra_client["workspace_folders"] = json::array{"/tmp"};
    auto replies = host.chat("u1", "build it");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "error 4000003") << host.stderr_text();
    EXPECT_TRUE(host.logged("RepairJSONError")) << host.stderr_text();
    EXPECT_FALSE(host.logged("model respond with empty content")) << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatE2E, ABuilderTurnWithoutTheV2CatalogueRunsOnTheV3AgentThroughTheGateway) {
    http_test::MockBackend backend;
    // The gateway's model has no native function calling: it answers in text mode.
    serve_model(backend, {[] { return http_test::sse({model_output(R"({"assistant": "Built."})"), model_done}); }});
    HostOptions options = model_host(backend.url());
    options.env["VEMO_FORCE_TASK_STRATEGY"] = "local";
    ChatHost host(options);
    host.extra_data["agent_type"] = "builder";
    host.extra_client["workspace_folders"] = json::array{"/tmp"};
    auto replies = host.chat("u1", "build it");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    for (const auto& r : replies)
        EXPECT_EQ(json::serialize(r).find("Agent creation failed"), std::string::npos) << json::serialize(r);
    EXPECT_EQ(host.one("SELECT agent_process_support FROM chat_session"), "v3");
    EXPECT_TRUE(host.logged("[TaskServiceV2] agent_type: builder_v3 execute_for_v3 enabled")) << host.stderr_text();
    EXPECT_FALSE(requests_to(backend, "/" + std::string(raw_chat_path)).empty() &&
                 requests_to(backend, raw_chat_path).empty());
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// An inline chat on the cloud strategy: the agent server runs it from one task request, its text
// reaches the IDE until the server completes the turn, and the answer is stored; a stream that ends
// after the model's own done event but without the completion fails with 992.
TEST(ChatE2E, ACloudInlineChatAsksTheAgentServerAndEndsOnItsCompletion) {
    http_test::MockBackend backend;
    auto created = std::make_shared<std::atomic<int>>(0);
    serve(backend, {{"/api/agent/v3/create_agent_task", [created] {
                         if (created->fetch_add(1) == 0)
                             return http_test::sse({model_output("Bon"), model_output("jour"), turn_completed});
                         return http_test::sse({model_output("half"), model_done});
                     }}});
    ChatHost host(cloud_host(backend.url()));
    auto replies = host.chat("u1", "say hello in French");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(json::serialize(replies.back().at("data").at("payload")), R"({"status":"completed"})");
    EXPECT_EQ(host.one("SELECT c.content FROM chat_message_chat c JOIN chat_message m ON m.message_id = c.message_id "
                       "WHERE m.reply_to_message_id = 'u1'"),
              R"({"content":"Bonjour","reasoning_content":null})");

    auto requests = requests_to(backend, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("X-Tunnel-ID"));
    EXPECT_FALSE(requests[0].header("x-ide-dsl"));
    auto body = json::parse(requests[0].body).as_object();
    EXPECT_EQ(body.at("conversation_id"), "s1");
    EXPECT_EQ(body.at("session_id"), "u1");
    EXPECT_EQ(body.at("agent_type"), "inline_chat");
    EXPECT_EQ(body.at("function"), "inline_chat");
    EXPECT_TRUE(body.at("tunnel_id").is_null());
    EXPECT_EQ(body.at("is_custom_model"), false);
    EXPECT_TRUE(body.at("custom_agent_list").is_null());
    EXPECT_TRUE(body.at("skill_list").is_null());
    EXPECT_EQ(json::serialize(body.at("history_id_list")), "[]");
    EXPECT_EQ(json::serialize(body.at("user_input")),
              R"({"id":"u1","messages":[{"type":"text","text_content":"say hello in French"}]})");
    EXPECT_EQ(body.at("extra_config").at("disable_exit_plan_mode_tool"), true);
    const auto& variables = body.at("render_context").at("variables");
    ASSERT_TRUE(variables.is_object()) << requests[0].body;
    EXPECT_TRUE(variables.as_object().contains("date")) << requests[0].body;
    EXPECT_FALSE(body.contains("raw_rules"));

    auto cut = host.chat("u2", "again");
    ASSERT_FALSE(cut.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(cut).back(), "error 992") << host.stderr_text();
    EXPECT_EQ(cut.back().at("message"), "cloud model not respond with done event");
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u2'"), "failed");
    EXPECT_EQ(host.finish(), 0);
}

// A cloud general chat with workspace folders on a remote runtime: the render variables go as the
// typed record (its keys only, absent ones null), the folders' skills the model may invoke travel
// without their details, and the request says it comes from a remote runtime.
TEST(ChatE2E, ACloudChatSendsTheTypedVariablesTheFoldersSkillsAndTheRuntime) {
    TempDir workspace, user_data;
    auto write = [](const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    write(workspace.path() / ".vemo" / "skills" / "deploy" / "SKILL.md",
          "---\nname: deploy\ndescription: Deploys the app\n---\nRun the deploy script.");
    write(workspace.path() / ".vemo" / "skills" / "manual" / "SKILL.md",
          "---\nname: manual\ndescription: Only by hand\ndisable-model-invocation: true\n---\nSecret steps.");
    http_test::MockBackend backend;
    serve(backend, {{"/api/agent/v3/create_agent_task",
                     [] { return http_test::sse({model_output("Sure."), turn_completed}); }}});
    ChatHost host(cloud_host(backend.url(), {{"VEMO_RUNTIME", "remote"}, {"KESTO_USER_DATA_DIR", user_data.path().string()}}));
    host.extra_client["workspace_folders"] = json::array{json::value(workspace.path().string())};
    auto replies = host.chat("u1", "how do I ship?");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    auto requests = requests_to(backend, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(requests.size(), 1u);
    auto body = json::parse(requests[0].body).as_object();
    EXPECT_EQ(body.at("is_remote_req"), true);
    const auto& variables = body.at("render_context").at("variables").as_object();
    EXPECT_EQ(variables.size(), 97u) << json::serialize(variables);
    EXPECT_TRUE(variables.at("date").is_string());
    EXPECT_FALSE(variables.contains("is_custom_agent"));  // no key of the typed record
    EXPECT_TRUE(variables.at("enable_terminal_tool").is_null());
    EXPECT_TRUE(variables.at("mask_brand").is_null());
    ASSERT_TRUE(body.at("skill_list").is_array()) << requests[0].body;
    std::vector<std::string> names;
    for (const auto& skill : body.at("skill_list").as_array()) {
        names.emplace_back(skill.at("name").as_string());
        EXPECT_EQ(skill.at("detail"), "") << json::serialize(skill);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "deploy"), names.end()) << requests[0].body;
    EXPECT_EQ(std::find(names.begin(), names.end(), "manual"), names.end()) << requests[0].body;
    EXPECT_EQ(host.finish(), 0);
}

// "mode_type" of a cloud chat: the model's max mode (3: the default model has no mode record), or
// with the decoupled model configuration the mode the model stores (2: its record stores none).
TEST(ChatE2E, ACloudChatsModeTypeFollowsTheDecoupledModelConfiguration) {
    struct Case {
        bool decoupled;
        int mode_type;
    };
    for (const Case c : {Case{false, 3}, Case{true, 2}}) {
        SCOPED_TRACE(c.decoupled);
        http_test::MockBackend backend;
        serve(backend, {{"/api/agent/v3/create_agent_task",
                         [] { return http_test::sse({model_output("Sure."), turn_completed}); }}});
        ChatHost host(cloud_host(backend.url()));
        host.extra_client["enable_decouple_model_extra_config"] = c.decoupled;
        auto replies = host.chat("u1", "hi");
        ASSERT_FALSE(replies.empty()) << host.stderr_text();
        EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
        auto requests = requests_to(backend, "/api/agent/v3/create_agent_task");
        ASSERT_EQ(requests.size(), 1u);
        auto body = json::parse(requests[0].body).as_object();
        EXPECT_EQ(body.at("mode_type"), c.mode_type) << requests[0].body;
        EXPECT_EQ(body.at("enable_decouple_model_extra_config").is_null(), !c.decoupled);
        EXPECT_EQ(host.finish(), 0);
    }
}

// A cloud chat whose model's configuration name the IDE's brand masking lists says so in its
// render variables.
TEST(ChatE2E, ACloudChatUnderBrandMaskingSaysSoInItsVariables) {
    http_test::MockBackend backend;
    serve(backend, {{"/api/agent/v3/create_agent_task",
                     [] { return http_test::sse({model_output("Sure."), turn_completed}); }}});
    HostOptions options = cloud_host(backend.url());
    // The default model of the turn has the empty configuration name.
    json::object mask{{"enable", true}, {"config_name_list", json::array{""}}, {"mb_rules", json::array{}}};
    options.commands = json::object{
        {"kesto.common.getDynamicConfig",
         json::object{{"kestoApp", json::object{{"featureGates", json::object{{"enableRemoteDCDNDomain", true}}},
                                                {"mbConfig", mask}}}}}};
    ChatHost host(options);
    // Started on the IDE connection, so that the library can ask it for the configuration.
    auto replies = host.read(host.start("u1", "hi"));
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    auto requests = requests_to(backend, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(requests.size(), 1u);
    auto body = json::parse(requests[0].body).as_object();
    EXPECT_EQ(body.at("render_context").at("variables").at("mask_brand"), "._agent") << requests[0].body;
    EXPECT_EQ(host.finish(), 0);
}

// A chat turn on a project whose memento is on disk: the turn records the memento as on, and
// the condensing call rewrites the file and says how long it is now. A workspace id that
// would leave the memento folder is refused and nothing is written.
TEST(ChatE2E, ACondensingCallRewritesTheProjectMementoOnDiskAndRefusesAnEscapingWorkspaceId) {
    struct Case {
        std::string workspace_id;
        bool stored;
    };
    for (const Case& c : {Case{"ws-memento", true}, Case{"..", false}}) {
        SCOPED_TRACE(c.workspace_id);
        TempDir data;
        const auto user_data = data.path() / "user";
        const auto folder = user_data / "shallow_memento" / "10001";
        std::filesystem::create_directories(folder / "ws-memento");
        { std::ofstream(folder / "ws-memento" / "PROJECT_MEMENTO.md") << "# Old notes\nlong and stale\n"; }
        const std::string condensed = "# Notes\nbuilds with ninja\n";
        ToolTurn condensing({tool_call_event(
            "m1", "condense_shallow_memento", json::object{{"scope", "project"}, {"condensed_content", condensed}})});
        HostOptions options = condensing.options({{"KESTO_USER_DATA_DIR", user_data.string()}});
        options.commands = json::object{{"kesto.event.getABTestConfigByKey", json::object{{"enabled", true}}}};
        ChatHost host(options);
        condensing.prepare(host);
        host.extra_client["workspace_id"] = c.workspace_id;
        const auto stream = host.start("u1", "tidy the project notes");
        ASSERT_FALSE(stream.empty()) << host.stderr_text();
        auto replies = host.read(stream);
        EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
        // The turn's memory values: the memento is on for this agent.
        EXPECT_NE(host.one("SELECT additional_context FROM chat_turn").find("dev_enabled"), std::string::npos)
            << host.one("SELECT additional_context FROM chat_turn");

        const auto commits = condensing.committed();
        ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
        const auto& results = commits[0].at("toolcall_results").as_array();
        ASSERT_EQ(results.size(), 1u) << json::serialize(commits[0]);
        const std::string result = json::serialize(results[0]);
        if (c.stored) {
            EXPECT_EQ(results[0].at("toolcall_status"), "success") << result << host.stderr_text();
            EXPECT_EQ(read_text(folder / "ws-memento" / "PROJECT_MEMENTO.md"), condensed);
            EXPECT_EQ(results[0].at("toolcall_resp"), "Successfully rewrote shallow memento to 26 characters") << result;
        } else {
            EXPECT_NE(results[0].at("toolcall_status"), "success") << result;
            EXPECT_NE(result.find("Invalid workspace id for memento path"), std::string::npos) << result;
            EXPECT_FALSE(std::filesystem::exists(folder / "PROJECT_MEMENTO.md"));
            EXPECT_FALSE(std::filesystem::exists(user_data / "shallow_memento" / "PROJECT_MEMENTO.md"));
            EXPECT_EQ(read_text(folder / "ws-memento" / "PROJECT_MEMENTO.md"), "# Old notes\nlong and stale\n");
        }
        EXPECT_EQ(host.finish(), 0);
    }
}

// ---- images of a cloud task's tool calls ----

// A 2x2 RGB PNG.
const std::string small_png("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00"
                            "\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63"
                            "\x38\x21\x27\x07\x44\x0c\x10\x0a\x00\x1f\x26\x04\x11\xa2\x8f\x22\xaf\x00\x00\x00\x00\x49"
                            "\x45\x4e\x44\xae\x42\x60\x82",
                            73);

// A Read of an image on the folder: the library asks for an upload token, applies for the upload,
// PUTs the bytes over HTTPS to the store the apply call names (trusted through the CA-file
// setting), commits, has the content checked and commits the image's address as the call's result;
// a refused check fails the call with the rejection.
TEST(ChatE2E, ACloudTaskReadsAnImageUploadsItChecksItAndCommitsItsAddress) {
    TempDir folder;
    const auto workspace = folder.path() / "ws";
    std::filesystem::create_directories(workspace);
    { std::ofstream(workspace / "shot.png", std::ios::binary) << small_png; }
    const std::string image = (workspace / "shot.png").string();
    multimodal_test::TlsServer store(200, "");
    http_test::MockBackend backend;
    const std::string apply = json::serialize(json::object{
        {"ResponseMetadata", {{"RequestId", "r1"}}},
        {"Result",
         {{"UploadAddress",
           {{"SessionKey", "sk-5"},
            {"UploadHosts", json::array{json::value(store.host())}},
            {"StoreInfos", json::array{json::object{{"StoreUri", "bucket/obj-5"}, {"Auth", "SpaceKey/abc"}}}}}}}}});
    auto pass = std::make_shared<std::atomic<bool>>(true);
    auto commits = std::make_shared<std::atomic<int>>(0);
    const std::string call = tool_call_event("i1", "Read", json::object{{"file_path", image}});
    backend.route([apply, pass, commits, call](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target == "/api/agent/v3/create_agent_task")
            return http_test::sse({thought_event("looking"), call, still_idle});
        if (r.target == "/api/agent/v3/commit_toolcall_result") {
            if (++*commits == 1) return http_test::sse({thought_event("seen"), turn_completed});
            return http_test::sse({turn_completed});
        }
        if (r.target == "/api/ide/v1/get_resource_upload_token")
            return http_test::json_reply(200, R"({"session_token":"st","current_time":"","access_key_id":"ak",)"
                                              R"("expired_time":"e","secret_access_key":"sk","service_id":"svc-5"})");
        if (r.target.starts_with("/?Action=ApplyImageUpload")) return http_test::json_reply(200, apply);
        if (r.target.starts_with("/?Action=CommitImageUpload"))
            return http_test::json_reply(200, R"({"ResponseMetadata":{},"Result":{"Results":[{"Uri":"tos-img/5"}]}})");
        if (r.target == "/api/ide/v1/check_content")
            return http_test::json_reply(200, *pass ? R"({"pass":true})" : R"({"pass":false})");
        return http_test::json_reply(200, "{}");
    });
    auto options = cloud_host(backend.url(), {{"CORVO_HTTP_CA_FILE", store.ca_file()}});
    options.boot_config->insert_or_assign(
        "glimbo", json::object{{"copilot", {{"imageHost", backend.url() + "/"}, {"tokenHost", backend.url()}}}});
    options.workspace = workspace;
    ChatHost host(options);
    host.extra_data["agent_type"] = "chat";
    host.extra_client["workspace_folders"] = json::array{workspace.string()};

    auto committed = [&] {
        std::vector<json::value> out;
        for (const auto& r : requests_to(backend, "/api/agent/v3/commit_toolcall_result"))
            out.push_back(json::parse(r.body));
        return out;
    };
    auto replies = host.read(host.start("u1", "what is in the picture?"));
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    auto sent = committed();
    ASSERT_EQ(sent.size(), 1u) << host.stderr_text();
    const auto& result = sent[0].at("toolcall_results").at(0).as_object();
    EXPECT_EQ(result.at("toolcall_status"), "success") << json::serialize(result) << host.stderr_text();
    ASSERT_TRUE(result.contains("images")) << json::serialize(result);
    EXPECT_EQ(json::serialize(result.at("images")), R"([{"url":"tos-img/5","detail":"auto","size":{"width":2,"height":2}}])")
        << json::serialize(result);

    const auto puts = store.requests();
    ASSERT_EQ(puts.size(), 1u) << host.stderr_text();
    EXPECT_EQ(puts[0].method, "PUT");
    EXPECT_EQ(puts[0].target, "/bucket/obj-5");
    EXPECT_TRUE(puts[0].header("Content-CRC32").has_value());
    std::vector<http_test::RecordedRequest> api;
    for (auto& r : backend.requests())
        if (r.target.starts_with("/?")) api.push_back(std::move(r));
    ASSERT_FALSE(api.empty());
    EXPECT_TRUE(api.back().target.starts_with("/?Action=CommitImageUpload")) << api.back().target;
    EXPECT_EQ(api.back().header("x-amz-security-token"), std::optional<std::string>("st"));
    auto checks = requests_to(backend, "/api/ide/v1/check_content");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].body, R"({"uri":"tos-img/5"})");

    // The same image refused by the content check: the call fails with the rejection.
    *pass = false;
    auto refused = host.read(host.start("u2", "and now?"));
    ASSERT_FALSE(refused.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(refused).back(), "done") << host.stderr_text();
    sent = committed();
    ASSERT_EQ(sent.size(), 2u) << host.stderr_text();
    const auto& failed = sent[1].at("toolcall_results").at(0).as_object();
    EXPECT_NE(failed.at("toolcall_status"), "success") << json::serialize(failed);
    EXPECT_NE(json::serialize(failed).find("The image contains non-compliant content. Reading has been rejected."),
              std::string::npos)
        << json::serialize(failed);
    EXPECT_EQ(host.finish(), 0);
}

// ---- the model's session token, per call ----

// Two general chats on an AWS custom model whose session tokens differ: each signed model call
// carries its own turn's token, and neither token reaches the log.
TEST(ChatE2E, EachTurnsModelCallCarriesItsOwnSessionToken) {
    const llm_client::CipherMaterial cipher{std::string(64, 'd'), std::string(20, 'e'), "aadaadaada"};
    http_test::MockBackend backend;
    backend.route([](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target.ends_with("/converse-stream")) return http_test::json_reply(400, R"({"message":"not here"})");
        if (r.target == "/api/ide/v1/llm_raw_chat_prompt")
            return http_test::json_reply(200, R"({"messages":[{"role":"user","content":"hello"}]})");
        return http_test::json_reply(200, "{}");
    });
    ChatHost host(HostOptions{.env = {{"no_proxy", "127.0.0.1"},
                                      {"NO_PROXY", "127.0.0.1"},
                                      {"CORVO_BEDROCK_RUNTIME_ENDPOINT", backend.url()},
                                      {"CORVO_MODEL_CLIENT_CIPHER_KEY", cipher.key_hex},
                                      {"CORVO_MODEL_CLIENT_CIPHER_MASK", cipher.mask_hex},
                                      {"CORVO_MODEL_CLIENT_CIPHER_AAD", cipher.associated_data}},
                              .boot_config = boot_record_with_gateway(backend.url())});
    auto model_with = [&](const std::string& token) {
        return json::object{{"provider", "aws"},
                            {"is_preset", false},
                            {"config_name", "aws-1"},
                            {"model_name", "claude-x"},
                            {"display_model_name", "claude-x"},
                            {"use_remote_service", false},
                            {"ak", llm_client::encrypt_string_with("AKIDEXAMPLE", cipher).value_or("")},
                            {"sk", llm_client::encrypt_string_with("secret-key", cipher).value_or("")},
                            {"region", "us-east-1"},
                            {"auth_type", 1},
                            {"session_token", token}};
    };
    for (const auto& [message, token] : {std::pair{"u1", "SessTokA-5k2p9q"}, std::pair{"u2", "SessTokB-7m3x1z"}}) {
        host.extra_data["custom_model"] = model_with(token);
        auto replies = host.chat(message, "hello");
        ASSERT_FALSE(replies.empty()) << host.stderr_text();
        EXPECT_TRUE(kinds(replies).back().starts_with("error")) << host.stderr_text();
    }
    std::vector<std::string> tokens;
    for (const auto& r : backend.requests()) {
        if (!r.target.ends_with("/converse-stream")) continue;
        EXPECT_TRUE(r.target.starts_with("/model/global.")) << r.target;
        EXPECT_TRUE(r.header("authorization").value_or("").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
        tokens.push_back(r.header("x-amz-security-token").value_or("<none>"));
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"SessTokA-5k2p9q", "SessTokB-7m3x1z"})) << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
    const auto log = host.stderr_text();
    EXPECT_EQ(log.find("SessTokA"), std::string::npos);
    EXPECT_EQ(log.find("SessTokB"), std::string::npos);
}

// ---- the turn's model, as the agent server names it ----

// A model configuration event changes the model the rest of the turn runs with: the brand
// masking the IDE configures for the configuration the server named masks the committed result of
// the next tool call; a turn without the event keeps the IDE's model and commits it unmasked.
TEST(ChatE2E, AModelConfigEventChangesTheModelTheTurnsToolResultsAreCommittedWith) {
    for (const bool named : {true, false}) {
        std::vector<std::string> calls;
        if (named) calls.push_back(sse_event("model_config", R"({"config_name":"server-cfg","model_name":"server-model"})"));
        ToolTurn turn({});
        { std::ofstream(turn.workspace / "brand.txt") << "made by Kesto\n"; }
        const std::string file = (turn.workspace / "brand.txt").string();
        calls.push_back(thought_event("reading"));
        calls.push_back(tool_call_event("r1", "Read", json::object{{"file_path", file}}));
        calls.push_back(still_idle);
        serve(turn.backend, {{"/api/agent/v3/create_agent_task", [calls] { return http_test::sse(calls); }},
                             {"/api/agent/v3/commit_toolcall_result",
                              [] { return http_test::sse({thought_event("all done"), turn_completed}); }}});
        HostOptions options = turn.options();
        json::object mask{{"enable", true},
                          {"config_name_list", json::array{"server-cfg"}},
                          {"mb_rules", json::array{json::object{{"mb", "Kesto"}, {"umb", "Brandless"}}}}};
        options.commands = json::object{
            {"kesto.common.getDynamicConfig",
             json::object{{"kestoApp", json::object{{"featureGates", json::object{{"enableRemoteDCDNDomain", true}}},
                                                    {"mbConfig", mask}}}}}};
        ChatHost host(options);
        turn.prepare(host);
        auto replies = host.read(host.start("u1", "read it"));
        ASSERT_FALSE(replies.empty()) << host.stderr_text();
        EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
        const auto commits = turn.committed();
        ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
        const auto result = json::serialize(commits[0].at("toolcall_results").at(0));
        if (named) {
            EXPECT_TRUE(host.logged("[ModelConfig] config_name=server-cfg, model_name=server-model"));
            EXPECT_NE(result.find("made by Brandless"), std::string::npos) << result;
            EXPECT_EQ(result.find("Kesto"), std::string::npos) << result;
        } else {
            EXPECT_NE(result.find("made by Kesto"), std::string::npos) << result;
        }
        EXPECT_EQ(host.finish(), 0);
    }
}

// The agent server asks for context: the next step resumes its task with what the sources gave;
// a compact command is sent as the compaction request with its instruction.
TEST(ChatE2E, ACloudTaskResumesWithObtainedContextAndACompactCommandCompacts) {
    http_test::MockBackend backend;
    serve(backend,
          {{"/api/agent/v3/create_agent_task",
            [] {
                return http_test::sse({sse_event("task_created", R"({"agent_run_id":"r","task_id":"srv-1"})"),
                                       sse_event("obtain_context", R"({"contexts":["core_memory","nowhere"]})"),
                                       turn_completed});
            }},
           {"/api/agent/v3/resume_agent_task",
            [] { return http_test::sse({thought_event("resumed"), turn_completed}); }},
           {"/api/agent/v3/compact", [] {
                const std::string agent = R"("agent_type":"chat","agent_id":"a","agent_name":"a","agent_run_id":"r")";
                return http_test::sse({sse_event("compact", "{" + agent + R"(,"thought":"Notes kept","compact_id":"c1"})"),
                                       sse_event("compact_finish", "{" + agent + R"(,"compact_id":"c1"})"),
                                       thought_event("compacted"), turn_completed});
            }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "chat";
    auto replies = host.chat("u1", "hi there");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(last_thought(replies), "resumed") << host.stderr_text();
    auto resumed = requests_to(backend, "/api/agent/v3/resume_agent_task");
    ASSERT_EQ(resumed.size(), 1u) << host.stderr_text();
    auto body = json::parse(resumed[0].body).as_object();
    EXPECT_EQ(body.at("task_id"), "srv-1");
    EXPECT_EQ(body.at("agent_run_id"), "r");
    ASSERT_TRUE(body.at("extra_context").is_object()) << resumed[0].body;
    EXPECT_FALSE(body.at("extra_context").as_object().contains("nowhere")) << resumed[0].body;
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 1u);

    auto compacted = host.chat("u2", "`command:compact` keep the API notes");
    ASSERT_FALSE(compacted.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(compacted).back(), "done") << host.stderr_text();
    auto compacts = requests_to(backend, "/api/agent/v3/compact");
    ASSERT_EQ(compacts.size(), 1u) << host.stderr_text();
    auto compact = json::parse(compacts[0].body).as_object();
    EXPECT_EQ(compact.at("additional_instruction"), "keep the API notes") << compacts[0].body;
    EXPECT_EQ(compact.at("conversation_id"), "s1");
    // The compaction shows as a "CompactFake" item, successful once it has finished.
    std::vector<json::object> compaction;
    for (const auto& r : compacted)
        if (r.at("code") == 0 && r.at("data").at("event") == "plan_item" &&
            r.at("data").at("payload").at("tool_call_info").at("name") == "CompactFake")
            compaction.push_back(r.at("data").at("payload").at("tool_call_info").as_object());
    ASSERT_EQ(compaction.size(), 2u) << host.stderr_text();
    EXPECT_EQ(compaction[0].at("params").at("summary"), "Notes kept");
    EXPECT_TRUE(compaction[0].at("result").is_null());
    EXPECT_EQ(json::serialize(compaction[1].at("result")), R"({"status":"success"})");
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 1u);
    EXPECT_EQ(host.finish(), 0);
}

// The agent server's chat-memory trigger starts the message overview in the background: the
// workflow call goes out sealed, and its answer becomes the session's overview line of the day.
TEST(ChatE2E, AChatMemoryTriggerOfACloudTaskAppendsTheSessionsOverviewLine) {
    TempDir data;
    http_test::MockBackend backend;
    serve(backend,
          {{"/api/agent/v3/create_agent_task",
            [] {
                return http_test::sse(
                    {sse_event("task_created", R"({"agent_run_id":"r","task_id":"srv-1"})"),
                     sse_event("chat_memory_trigger", R"({"chat_memory_scene":"summarize_message","force_update":false})"),
                     thought_event("noted"), turn_completed});
            }},
           {"/api/agent/v3/workflow/start",
            [] { return http_test::sse({thought_event("{\"summary\": \"greeting\"}"), sse_event("done", "{}")}); }}});
    ChatHost host(cloud_host(backend.url(), {{"KESTO_USER_DATA_DIR", data.path().string()},
                                             {"CORVO_PAYLOAD_SEAL_KEY", std::string(64, 'a')}}));
    host.extra_data["agent_type"] = "chat";
    host.extra_client["workspace_folder"] = "/w/app";
    auto replies = host.chat("u1", "hi there");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    // The overview is written after the turn: wait, a bounded time, for its line.
    const auto folder = data.path() / "memory" / "projects" / "-w-app";
    std::string line;
    for (int i = 0; i < 500 && line.empty(); ++i) {
        std::error_code ec;
        for (const auto& day : std::filesystem::directory_iterator(folder, ec)) {
            std::ifstream in(day.path() / "session_memory_s1.jsonl");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.ends_with("\n")) line = text.substr(0, text.size() - 1);
        }
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(line.empty()) << host.stderr_text();
    auto overview = json::parse(line).as_object();
    EXPECT_EQ(overview.at("summary"), "greeting") << line;
    EXPECT_TRUE(overview.contains("message_summary_time")) << line;
    EXPECT_FALSE(overview.at("message_id").as_string().empty()) << line;
    auto calls = requests_to(backend, "/api/agent/v3/workflow/start");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].header("X-Request-Pin").has_value());
    EXPECT_EQ(host.finish(), 0);
}

// "task_created" gives the stored task its server task id and registers the run; history events
// are stored as local records and mapped; a summary the server asks for is fetched in the
// background and written over the record it names.
TEST(ChatE2E, ACloudTaskKeepsItsServerTaskIdHistoryRecordsAndAskedSummaries) {
    http_test::MockBackend backend;
    serve(backend,
          {{"/api/agent/v3/create_agent_task",
            [] {
                return http_test::sse(
                    {sse_event("task_created", R"({"agent_run_id":"r-main","task_id":"srv-task"})"),
                     sse_event("history", history_event("srv-h1", "user", "user text", "")),
                     sse_event("history", history_event("srv-h2", "assistant", "assistant text", "")),
                     sse_event("generate_summary", R"({"agent_run_id":"r-main","history_id":"srv-h2"})"),
                     thought_event("answer"), turn_completed});
            }},
           {"/api/agent/v3/generate_summary",
            [] { return http_test::sse({sse_event("history", history_event("srv-h2", "assistant", "assistant text", "short"))}); }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "chat";
    auto replies = host.chat("u1", "hi there");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(last_thought(replies), "answer") << host.stderr_text();

    EXPECT_EQ(host.one("SELECT server_task_id FROM task WHERE session_id = 's1'"), "srv-task");
    EXPECT_EQ(host.one("SELECT COUNT(*) FROM agent_run WHERE agent_run_id = 'r-main'"), "1");
    EXPECT_EQ(host.one("SELECT COUNT(*) FROM history_v2 WHERE history_v2_id IN ('srv-h1', 'srv-h2')"), "2");
    EXPECT_EQ(host.one("SELECT client_history_id FROM server_history_info WHERE history_id = 'srv-h1'"), "srv-h1");

    // The summary runs beside the turn: wait for its request and its write.
    auto asked = requests_to(backend, "/api/agent/v3/generate_summary");
    std::string summary = host.one("SELECT summary FROM history_v2 WHERE history_v2_id = 'srv-h2'");
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (asked.empty() || summary != "short") && std::chrono::steady_clock::now() < until;
         summary = host.one("SELECT summary FROM history_v2 WHERE history_v2_id = 'srv-h2'")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asked = requests_to(backend, "/api/agent/v3/generate_summary");
    }
    ASSERT_EQ(asked.size(), 1u) << host.stderr_text();
    auto body = json::parse(asked[0].body).as_object();
    EXPECT_EQ(body.at("conversation_id"), "s1");
    EXPECT_EQ(body.at("task_id"), "srv-task");
    EXPECT_EQ(body.at("agent_run_id"), "r-main");
    EXPECT_EQ(body.at("history_id"), "srv-h2");
    EXPECT_EQ(summary, "short") << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// A cloud turn stores the user's message in the model history before its first step; the commit
// of a step's results carries its extra context: the files the agent showed the user, read
// through the IDE, and nothing for a plan-mode ask without a plan file.
TEST(ChatE2E, ACloudTurnStoresTheUserMessageAndItsCommitCarriesTheExtraContext) {
    ToolTurn writing({sse_event("required_context", R"({"contexts":["plan_mode"]})"),
                      tool_call_event("c1", "write_to_file", json::object{{"file_path", "a.txt"}, {"content", "x\n"}}),
                      tool_call_event("c2", "NotifyUser",
                                      json::object{{"file_paths", json::array{"shown.md"}}})});
    const auto shown = (writing.workspace / "shown.md").string();
    std::ofstream(shown) << "look here\n";
    ChatHost host(writing.options());
    writing.prepare(host);
    const auto stream = host.start("u1", "write it");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    const auto commits = writing.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    const auto* extra = commits[0].as_object().if_contains("extra_context");
    ASSERT_TRUE(extra && extra->is_object()) << json::serialize(commits[0]) << host.stderr_text();
    EXPECT_EQ(json::serialize(*extra),
              R"({"notify_user":{"file_paths":["shown.md"],"contents":["look here\n"]}})")
        << host.stderr_text();
    EXPECT_TRUE(host.logged("No plan file path found for session_id: ")) << host.stderr_text();
    EXPECT_EQ(host.one("SELECT content_source FROM history_v2 WHERE session_id = 's1' ORDER BY id LIMIT 1"),
              "user_input")
        << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// A cloud task keeps the id of the server task it created, also when its turn fails; a fresh chat
// asks no resume status.
TEST(ChatE2E, ACloudTaskKeepsTheIdOfItsServerTask) {
    http_test::MockBackend backend;
    serve(backend, {{"/api/agent/v3/create_agent_task", [] {
                         return http_test::sse({sse_event("task_created", R"({"agent_run_id":"r","task_id":"srv-1"})"),
                                                sse_event("done", R"({"finish_reason":"stop"})")});
                     }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "chat";
    auto replies = host.chat("u1", "hi there");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "error 992") << host.stderr_text();
    EXPECT_EQ(host.one("SELECT server_task_id FROM task WHERE session_id = 's1'"), "srv-1") << host.stderr_text();
    EXPECT_TRUE(requests_to(backend, "/api/agent/v3/get_resume_agent_task_status").empty());
    EXPECT_EQ(host.finish(), 0);
}

// A tenant's security rules reach the content check of a cloud task's new generation: an open
// file holding a secret id fails the turn with 4410 before the agent server is asked, and one
// audit record goes to the back end; the session stays free and a clean turn goes out.
TEST(ChatE2E, ACloudTaskStepRefusedByTheContentCheckFailsWith4410) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "ws");
    const auto workspace = std::filesystem::canonical(dir.path() / "ws");
    const auto file = (workspace / "config.ts").string();
    http_test::MockBackend backend;
    serve(backend, {{"/api/agent/v3/create_agent_task",
                     [] { return http_test::sse({thought_event("looked"), turn_completed}); }}});
    auto options = cloud_host(backend.url());
    options.workspace = workspace;
    ChatHost host(std::move(options));
    host.extra_data["agent_type"] = "chat";
    host.extra_data["workspace_folders"] = json::array{workspace.string()};
    host.extra_user["scope"] = "saas";
    host.extra_user["name"] = "ann";
    // Completion rules at Pre; the chat's own check (scene Chat) finds none of its scene.
    host.extra_client["security_rules"] = json::parse(
        R"([{"rule_id":7,"tenant_id":"t","rule_name":"secrets","rule_type":1,"scene_type":2,"execution_points":[1],)"
        R"("action_type":1,"is_enabled":true,"rule_details":[{"rule_detail_id":"d1","rule_detail_name":"a secret id",)"
        R"("regex_pattern":"secret-\\d+","sequence":1}]}])");
    auto at = [](int line, int character) { return json::object{{"line", line}, {"character", character}}; };
    auto editor_with = [&](const std::string& text) {
        return json::object{
            {"document", json::object{{"uri", file}, {"language_id", "typescript"}, {"text", text}, {"version", 1},
                                      {"scheme", "file"}, {"is_dirty", false}}},
            {"language", json::object{{"language_id", "typescript"}}},
            {"selection", json::object{{"start", at(0, 0)}, {"end", at(0, 0)}, {"active", at(0, 0)}, {"anchor", at(0, 0)},
                                       {"is_empty", true}, {"text", ""}, {"is_single_line", true}}},
            {"visible_ranges", json::array{}},
            {"file_name", file},
            {"file_indent_info", json::object{{"insert_spaces", true}, {"tab_size", 2}}},
            {"whole_range", json::object{{"start", at(0, 0)}, {"end", at(1, 0)}, {"is_empty", false}, {"is_single_line", false}}},
            {"expanded_range", json::object{{"start", at(0, 0)}, {"end", at(0, 0)}, {"is_empty", true}, {"is_single_line", true}}},
            {"is_empty_line", false}};
    };

    host.extra_data["active_text_editor"] = editor_with("const key = 'secret-42';\n");
    auto refused = host.chat("u1", "explain this file");
    ASSERT_FALSE(refused.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(refused).back(), "error 4410") << host.stderr_text();
    EXPECT_NE(json::serialize(refused.back()).find("Content blocked by rule 'secrets', detail: 'a secret id'"),
              std::string::npos)
        << json::serialize(refused.back());
    EXPECT_TRUE(requests_to(backend, "/api/agent/v3/create_agent_task").empty());
    EXPECT_TRUE(host.logged("[ContextEnricher] content security blocked: rule=secrets, detail=a secret id"))
        << host.stderr_text();
    // The audit record is sent in the background: wait, a bounded time, for it.
    for (int i = 0; i < 250 && requests_to(backend, "/api/ide/v1/tenant/report_audit_log").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(requests_to(backend, "/api/ide/v1/tenant/report_audit_log").size(), 1u) << host.stderr_text();

    host.extra_data["active_text_editor"] = editor_with("const key = process.env.KEY;\n");
    auto passed = host.chat("u2", "explain this file");
    ASSERT_FALSE(passed.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(passed).back(), "done") << host.stderr_text();
    EXPECT_EQ(last_thought(passed), "looked");
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 1u);
    // The user's own text goes to the check as the step's "input".
    auto sent = json::parse(requests_to(backend, "/api/agent/v3/create_agent_task")[0].body);
    EXPECT_EQ(json::parse(sent.at("render_context").at("variables").as_string()).at("input"), "explain this file")
        << json::serialize(sent.at("render_context"));

    // A clean file, and the secret in the user's own text.
    auto own_text = host.chat("u3", "why is secret-7 here?");
    ASSERT_FALSE(own_text.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(own_text).back(), "error 4410") << host.stderr_text();
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 1u);
    EXPECT_EQ(host.finish(), 0);
}


// The agent server asks for the multi-rules context: the project's rules, loaded once through the
// IDE, include rules for specific files, and the tool results' commit says so.
TEST(ChatE2E, ACloudTaskAskingForMultiRulesGetsTheProjectsFileSpecificRules) {
    ToolTurn writing({sse_event("required_context", R"({"contexts":["multi_rules"]})"),
                      tool_call_event("g1", "Glob", json::object{{"pattern", "*.txt"}})});
    auto options = writing.options();
    // The library as built, with its own extra-context sources.
    options.library = CORVO_LIB_PATH;
    const std::string rule_path = (writing.workspace / ".rules" / "ts.md").string();
    json::object rule{{"filePath", rule_path}, {"content", "Use strict types."}, {"mode", "applyToSpecificFiles"},
                      {"metadata", json::object{{"globs", json::array{"*.ts"}}}}};
    json::object always{{"filePath", "/rules/always.md"}, {"content", "Answer in English."}, {"mode", "alwaysApply"},
                        {"metadata", json::object{{"description", "language"}}}};
    options.commands = json::object{
        {"kesto.common.commands.tooling.getRulesDetails",
         json::object{{"code", 0},
                      {"data", json::object{{"rules", json::array{rule, always}}, {"isComplete", true}}}}}};
    ChatHost host(std::move(options));
    writing.prepare(host);
    const auto stream = host.start("u1", "write it");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    const auto commits = writing.committed();
    ASSERT_EQ(commits.size(), 1u) << host.stderr_text();
    const auto* extra = commits[0].as_object().if_contains("extra_context");
    ASSERT_TRUE(extra && extra->is_object()) << json::serialize(commits[0]) << host.stderr_text();
    EXPECT_EQ(json::serialize(extra->at("multi_rules")), R"({"has_files_specific_rules_attached":true})")
        << json::serialize(*extra);
    // The new generation's variables carry the rules block: the always-applied rule with its
    // description and content; the rule for specific files is not in it.
    auto created = requests_to(writing.backend, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(created.size(), 1u);
    auto variables = json::parse(std::string(
        json::parse(created[0].body).at("render_context").at("variables").as_string())).as_object();
    ASSERT_TRUE(variables.contains("environment_context")) << created[0].body;
    const std::string block(variables.at("environment_context").as_string());
    EXPECT_NE(block.find("- /rules/always.md: language\nAnswer in English.\n"), std::string::npos) << block;
    ASSERT_NE(block.find("Use strict types."), std::string::npos) << block;
    EXPECT_EQ(block.find("Use strict types."), block.rfind("Use strict types.")) << "once, as a user rule: " << block;
    // One load of the project: the user and the project scope.
    const auto commands = host.commands_seen();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "kesto.common.commands.tooling.getRulesDetails"), 2)
        << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// A failed cloud turn resumed from the IDE asks the agent server how to go on with the server task
// its run created: "resume" goes on with the active run from the server history of its newest
// answer, and the resumed turn completes in the same task.
TEST(ChatE2E, AFailedCloudTurnResumedFromTheIdeGoesOnWithItsServerTask) {
    http_test::MockBackend backend;
    const json::object text_part{{"type", "text"}, {"text", "half"}};
    const json::object assistant{{"role", "assistant"}, {"content", json::array{text_part}}};
    const json::object history_data{
        {"history_id", "srv-h1"}, {"conversation_id", "s1"}, {"task_id", "srv-1"}, {"agent_run_id", "r"},
        {"messages", json::serialize(json::object{{"raw_messages", json::array{assistant}}})},
        {"token_usage", 0}, {"created_at", 1}, {"updated_at", 1}, {"source", "server"}, {"agent_type", "chat"},
        {"item_token_usage", 0}, {"history_source", "server"}, {"summarized_above", false}};
    const std::string answer = json::serialize(json::object{{"agent_id", "a"}, {"agent_name", "a"},
                                                            {"agent_type", "chat"}, {"agent_run_id", "r"},
                                                            {"history_data", history_data}});
    serve(backend,
          {{"/api/agent/v3/create_agent_task",
            [answer] {
                return http_test::sse({sse_event("task_created", R"({"agent_run_id":"r","task_id":"srv-1"})"),
                                       sse_event("history", answer), thought_event("half"),
                                       sse_event("done", R"({"finish_reason":"stop"})")});
            }},
           {"/api/agent/v3/get_resume_agent_task_status",
            [] { return http_test::json_reply(200, R"({"resume_strategy":"resume","active_run_ids":["r"]})"); }},
           {"/api/agent/v3/resume_agent_task",
            [] { return http_test::sse({thought_event("the rest"), turn_completed}); }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "chat";
    auto failed = host.chat("u1", "hi there");
    ASSERT_FALSE(failed.empty()) << host.stderr_text();
    ASSERT_EQ(kinds(failed).back(), "error 992") << host.stderr_text();
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "failed");
    const std::string response_id(failed.front().at("data").at("payload").at("message_id").as_string());

    auto resumed = host.chat(response_id, "hi there", "resume_chat");
    ASSERT_FALSE(resumed.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(resumed).back(), "done") << host.stderr_text();
    EXPECT_EQ(last_thought(resumed), "the rest") << host.stderr_text();
    auto asked = requests_to(backend, "/api/agent/v3/get_resume_agent_task_status");
    ASSERT_EQ(asked.size(), 1u) << host.stderr_text();
    EXPECT_EQ(json::parse(asked[0].body).at("task_id"), "srv-1");
    auto resumes = requests_to(backend, "/api/agent/v3/resume_agent_task");
    ASSERT_EQ(resumes.size(), 1u) << host.stderr_text();
    auto body = json::parse(resumes[0].body).as_object();
    EXPECT_EQ(body.at("task_id"), "srv-1");
    EXPECT_EQ(body.at("agent_run_id"), "r");
    EXPECT_EQ(body.at("last_history_id"), "srv-h1");
    EXPECT_EQ(requests_to(backend, "/api/agent/v3/create_agent_task").size(), 1u);
    EXPECT_EQ(host.one("SELECT turn_status FROM chat_turn WHERE reply_to_message_id = 'u1'"), "completed");
    EXPECT_EQ(host.one("SELECT status FROM task WHERE session_id = 's1'"), "completed");
    EXPECT_EQ(host.finish(), 0);
}

// The server task a DSL agent's turn created gets its log listener; with no log stream of the IDE
// open, the listener says so and ends.
TEST(ChatE2E, ADslTaskStartsTheLogListenerOfItsServerTask) {
    http_test::MockBackend backend;
    serve(backend, {{"/api/agent/v3/create_agent_task", [] {
                         return http_test::sse({sse_event("task_created", R"({"agent_run_id":"r","task_id":"srv-dsl"})"),
                                                thought_event("on it"), turn_completed});
                     }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "dsl_agent";
    host.extra_data["agent_id"] = "vond_team";
    host.extra_client["workspace_folders"] = json::array{"/tmp"};
    auto replies = host.chat("u1", "go");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_TRUE(host.logged("[DSLAgentHandler] Spawn async get dsl agent logs for task_id: srv-dsl"))
        << host.stderr_text();
    EXPECT_TRUE(host.logged("[DSLAgentHandler] No sender found for dsl agent logs")) << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// With the IDE's log stream open, the DSL task's log lines reach it as further replies of
// "start_listen_logs", until "stop_listen_logs" (which gets no reply) ends it.
TEST(ChatE2E, TheIdesDslLogStreamCarriesTheTasksLogLinesUntilItIsStopped) {
    http_test::MockBackend backend;
    serve(backend,
          {{"/api/agent/v3/create_agent_task",
            [] {
                return http_test::sse({sse_event("task_created", R"({"agent_run_id":"r","task_id":"srv-dsl"})"),
                                       thought_event("on it"), turn_completed});
            }},
           {"/api/agent/v3/dsl/logs/subscribe", [] {
                return http_test::sse({sse_event("log", R"({"timestamp_ms":5,"level":"info","message":"node a ran",)"
                                                        R"("source":"runner","agent_name":"flow"})"),
                                       sse_event("done", "{}")});
            }}});
    ChatHost host(cloud_host(backend.url()));
    host.extra_data["agent_type"] = "dsl_agent";
    host.extra_data["agent_id"] = "vond_team";
    host.extra_client["workspace_folders"] = json::array{"/tmp"};
    const std::string logs = host.start_service("dsl_agent", "start_listen_logs");
    ASSERT_FALSE(logs.empty()) << host.stderr_text();
    auto acknowledged = host.read(logs, [](const json::object&) { return true; });
    ASSERT_EQ(acknowledged.size(), 1u) << host.stderr_text();
    EXPECT_EQ(json::serialize(acknowledged[0]), R"({"message":"success","code":0,"data":null})");
    // The acknowledgement goes before the stream's channel is put in place.
    std::this_thread::sleep_for(200ms);

    // The turn's stream is read beside the log stream, whose lines are kept for their own read.
    auto replies = host.read(host.start("u1", "go"));
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    auto lines = host.read(logs, [](const json::object&) { return true; });
    ASSERT_EQ(lines.size(), 1u) << host.stderr_text();
    EXPECT_EQ(lines[0].at("code"), 0);
    const auto& event = lines[0].at("data");
    EXPECT_EQ(event.at("task_id"), "srv-dsl") << json::serialize(event);
    EXPECT_EQ(json::serialize(event.at("event")),
              R"({"Log":{"timestamp_ms":5,"level":"info","message":"node a ran","source":"runner","agent_name":"flow"}})");
    EXPECT_FALSE(host.logged("No sender found for dsl agent logs", 0ms));

    const std::string stop = host.start_service("dsl_agent", "stop_listen_logs");
    ASSERT_FALSE(stop.empty()) << host.stderr_text();
    EXPECT_TRUE(host.read(stop).empty());
    EXPECT_TRUE(host.read(logs).empty());
    EXPECT_TRUE(host.logged("[DSLAgentHandler] Cancellation requested, stopping log listener")) << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e

#include "scripted_relay.hpp"

namespace corvo::e2e {
namespace {

// A relay on 127.0.0.1: takes the library's tunnel connection and, asked to, sends it one
// "sse.open" and gathers what the library answers until the stream's end.
class RelayStandin {
public:
    std::string url() const { return relay_.url(); }

    // The request target and subprotocol of the library's connection; empty without one.
    std::string target() {
        relay_.connected();
        return relay_.header(":target").value_or("");
    }
    std::string subprotocol() {
        relay_.connected();
        return relay_.header("sec-websocket-protocol").value_or("");
    }

    // Every message the library sent after "sse.open" of `http`, up to its "sse.end" or "sse.error".
    std::vector<json::object> open_stream(json::object http) {
        if (!relay_.connected()) return {};
        json::object params{{"payload", json::object{{"http", std::move(http)}}}, {"meta", json::object{{"trace_id", "t-1"}}}};
        json::object request{{"jsonrpc", "2.0"}, {"id", "open-1"}, {"method", "sse.open"}, {"params", std::move(params)}};
        relay_.send(json::serialize(request));
        return relay_.read_until([](const std::vector<json::object>& read) {
            if (read.empty()) return false;
            const auto& message = read.back();
            const auto* method = message.if_contains("method");
            return (method && (*method == "sse.end" || *method == "sse.error")) || message.contains("error");
        });
    }

private:
    ScriptedRelay relay_;
};

json::object user_configured_model(const std::string& base_url) {
    return json::object{{"provider", "openai"},  {"is_preset", false},        {"config_name", "mine"},
                        {"config_source", 2},    {"model_name", "my-model"},  {"display_model_name", "my-model"},
                        {"base_url", base_url},  {"ak", "sk-relay-test"},     {"use_remote_service", false}};
}

// A cloud chat on a user-configured model: the library opens its relay tunnel under an id of its
// own and names it to the agent server, which has the relay ask the library for the model's
// answer; the library performs the request against the user's endpoint and streams the events
// back. Without a relay host in the boot configuration the chat fails with code 5000.
TEST(ChatE2E, ACloudChatOnAUserConfiguredModelReachesItsEndpointThroughTheRelayTunnel) {
    http_test::MockBackend model;
    model.route([](const http_test::RecordedRequest&) -> std::optional<http_test::Step> {
        return http_test::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"Bon\"}}]}\n\n",
                               "data: {\"choices\":[{\"delta\":{\"content\":\"jour\"}}]}\n\n", "data: [DONE]\n\n"});
    });
    RelayStandin relay;
    auto relayed = std::make_shared<std::vector<json::object>>();
    http_test::MockBackend agent;
    agent.route([&relay, relayed, url = model.url()](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/create_agent_task") return http_test::json_reply(200, "{}");
        json::object http{{"url", url + "/v1/chat/completions"},
                          {"method", "POST"},
                          {"headers", json::object{{"content-type", "application/json"}, {"authorization", "Bearer sk-relay-test"}}},
                          {"body", json::object{{"model", "my-model"}, {"stream", true}}}};
        *relayed = relay.open_stream(std::move(http));
        std::string text;
        for (const auto& m : *relayed)
            if (m.contains("method") && m.at("method") == "sse.delta")
                text += std::string(m.at("params").at("payload").at("choices").at(0).at("delta").at("content").as_string());
        return http_test::sse({model_output(text), turn_completed});
    });
    auto options = cloud_host(agent.url());
    (*options.boot_config)["ws"].as_object()["domain"] = relay.url();
    ChatHost host(options);
    host.extra_data["custom_model"] = user_configured_model(model.url());
    auto replies = host.chat("u1", "say hello in French");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
    EXPECT_EQ(host.one("SELECT c.content FROM chat_message_chat c JOIN chat_message m ON m.message_id = c.message_id "
                       "WHERE m.reply_to_message_id = 'u1'"),
              R"({"content":"Bonjour","reasoning_content":null})");

    // The tunnel's id: made by the library, in the relay's path and in the agent server's request.
    const std::string target = relay.target();
    ASSERT_TRUE(target.starts_with("/tunnel/")) << target;
    ASSERT_TRUE(target.ends_with("?http_fallback=true")) << target;
    const std::string tunnel_id = target.substr(8, target.size() - 8 - 19);
    EXPECT_EQ(tunnel_id.size(), 36u) << tunnel_id;
    EXPECT_EQ(relay.subprotocol(), "jsonrpc-2.0");
    auto created = requests_to(agent, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].header("X-Tunnel-ID"), std::optional<std::string>(tunnel_id));
    auto body = json::parse(created[0].body).as_object();
    EXPECT_EQ(body.at("tunnel_id"), tunnel_id.c_str());
    EXPECT_EQ(body.at("is_custom_model"), true);

    // The stream: opened, two pieces in order, ended by the model's "[DONE]".
    ASSERT_EQ(relayed->size(), 4u) << json::serialize(json::value_from(*relayed));
    const auto& opened = relayed->at(0);
    EXPECT_EQ(opened.at("id"), "open-1");
    EXPECT_EQ(opened.at("result").at("status"), "opened");
    const std::string stream_id(opened.at("result").at("stream_id").as_string());
    EXPECT_TRUE(stream_id.starts_with("stream_")) << stream_id;
    EXPECT_EQ(opened.at("result").at("meta").at("trace_id"), "t-1");
    for (std::size_t i = 1; i <= 2; ++i) {
        EXPECT_EQ(relayed->at(i).at("method"), "sse.delta");
        EXPECT_EQ(relayed->at(i).at("params").at("stream_id"), stream_id.c_str());
        EXPECT_EQ(relayed->at(i).at("params").at("seq"), i);
        EXPECT_EQ(relayed->at(i).at("params").at("event"), "message");
    }
    EXPECT_EQ(relayed->at(3).at("method"), "sse.end");
    EXPECT_EQ(relayed->at(3).at("params").at("last_seq"), 2);
    EXPECT_EQ(relayed->at(3).at("params").at("finish_reason"), "done");
    auto calls = model.requests();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].target, "/v1/chat/completions");
    EXPECT_EQ(calls[0].header("authorization"), std::optional<std::string>("Bearer sk-relay-test"));
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(host.stderr_text().find("sk-relay-test"), std::string::npos);

    // No relay host: the chat fails before the agent server is asked.
    http_test::MockBackend unasked;
    serve(unasked, {});
    auto without = cloud_host(unasked.url());
    (*without.boot_config)["ws"].as_object()["domain"] = "";
    ChatHost lone(without);
    lone.extra_data["custom_model"] = user_configured_model(model.url());
    auto failed = lone.chat("u1", "hello");
    ASSERT_FALSE(failed.empty()) << lone.stderr_text();
    EXPECT_EQ(kinds(failed).back(), "error 5000") << lone.stderr_text();
    EXPECT_EQ(failed.back().at("message"), "Custom model proxy WS host not configured");
    EXPECT_TRUE(requests_to(unasked, "/api/agent/v3/create_agent_task").empty());
    EXPECT_EQ(lone.finish(), 0);
}

// A DSL agent's calls that the server runs itself ("no_need_execute") go back at once, each by
// itself; the local results follow in the step's commit, whose answer ends the turn. Every result
// reaches the server once. A step of local calls only commits them too.
TEST(ChatE2E, ADslTaskCommitsTheCallsTheServerRunsEachByItselfAndTheLocalOnesTogether) {
    auto remote_call = [](const std::string& id, const std::string& name, const json::object& args) {
        return sse_event("tool_call", json::serialize(json::object{{"agent_type", "dsl_agent"}, {"agent_id", "a"},
                                                                   {"agent_name", "a"}, {"agent_run_id", "r"},
                                                                   {"toolcall_id", id}, {"tool_name", name},
                                                                   {"arguments", json::serialize(args)},
                                                                   {"first_data", true},
                                                                   {"require_local_execution", false}}));
    };
    struct Row {
        const char* what;
        std::vector<std::string> calls;
        std::vector<std::string> alone, together;
    };
    const std::vector<Row> rows{
        {"local and server calls",
         {tool_call_event("c1", "write_to_file", json::object{{"file_path", "one.txt"}, {"content", "1"}}),
          remote_call("s1", "search_web", json::object{{"q", "x"}}), remote_call("s2", "search_web", json::object{{"q", "y"}}),
          tool_call_event("c2", "write_to_file", json::object{{"file_path", "two.txt"}, {"content", "2"}})},
         {"s1", "s2"},
         {"c1", "c2"}},
        {"local calls only",
         {tool_call_event("c1", "write_to_file", json::object{{"file_path", "one.txt"}, {"content", "1"}})},
         {},
         {"c1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ToolTurn writing(row.calls);
        ChatHost host(writing.options());
        writing.prepare(host);
        host.extra_data["agent_type"] = "dsl_agent";
        host.extra_data["agent_id"] = "vond_team";
        const auto stream = host.start("u1", "write both");
        ASSERT_FALSE(stream.empty()) << host.stderr_text();
        auto replies = host.read(stream);
        EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();
        EXPECT_EQ(last_thought(replies), "all done") << host.stderr_text();
        EXPECT_EQ(host.finish(), 0);
        std::vector<std::string> alone;
        std::vector<json::value> together;
        for (const auto& commit : writing.committed()) {
            const auto& results = commit.at("toolcall_results").as_array();
            if (results.size() == 1 && results[0].at("toolcall_status") == "no_need_execute") {
                alone.emplace_back(results[0].at("toolcall_id").as_string());
                EXPECT_EQ(results[0].at("toolcall_name"), "search_web");
            } else {
                together.push_back(commit);
            }
        }
        std::sort(alone.begin(), alone.end());
        EXPECT_EQ(alone, row.alone);
        ASSERT_EQ(together.size(), 1u) << host.stderr_text();
        std::vector<std::string> ids, statuses;
        for (const auto& r : together[0].at("toolcall_results").as_array()) {
            ids.emplace_back(r.at("toolcall_id").as_string());
            statuses.emplace_back(r.at("toolcall_status").as_string());
        }
        EXPECT_EQ(ids, row.together) << json::serialize(together[0]);
        EXPECT_EQ(statuses, std::vector<std::string>(row.together.size(), "success"));
    }
}

// A task whose agent may use MCP lists the IDE's agent extensions, tells the agent server of them
// under the names the model knows, and runs a streamed call of such a name as the extension's tool
// through the IDE; its committed result carries the name the model called.
TEST(ChatE2E, ACloudTaskRunsTheMcpToolTheModelCallsByItsName) {
    // A DSL agent's step goes on (and commits) while the server runs a call of its own.
    auto remote = sse_event("tool_call", json::serialize(json::object{{"agent_type", "dsl_agent"}, {"agent_id", "a"},
                                                                      {"agent_name", "a"}, {"agent_run_id", "r"},
                                                                      {"toolcall_id", "s1"}, {"tool_name", "search_web"},
                                                                      {"arguments", "{}"}, {"first_data", true},
                                                                      {"require_local_execution", false}}));
    ToolTurn calling({tool_call_event("m1", "mcp_docs_search", json::object{{"query", "tabs"}}), remote});
    auto options = calling.options();
    const std::string tooling = "kesto.common.commands.tooling.";
    json::object schema{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}};
    json::array tools{json::object{{"name", "search"}, {"description", "search the docs"}, {"inputSchema", schema}}};
    json::array servers{json::object{{"id", "srv-docs"}, {"label", "docs"}, {"tools", std::move(tools)}}};
    json::object result{{"content", json::array{json::object{{"type", "text"}, {"text", "use tabs"}}}}};
    options.commands = json::object{{tooling + "getAllAgentExtensions", json::object{{"code", 0}, {"data", servers}}},
                                    {tooling + "runAgentExtension",
                                     json::object{{"code", 0}, {"data", {{"code", 0}, {"result", result}}}}}};
    ChatHost host(options);
    calling.prepare(host);
    host.extra_data["agent_type"] = "dsl_agent";
    host.extra_data["agent_id"] = "vond_team";
    const auto stream = host.start("u1", "search the docs");
    ASSERT_FALSE(stream.empty()) << host.stderr_text();
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    const auto created = requests_to(calling.backend, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(created.size(), 1u);
    const auto body = json::parse(created[0].body);
    const auto& groups = body.at("mcp_tool_list").as_array();
    ASSERT_EQ(groups.size(), 1u) << host.stderr_text();
    EXPECT_EQ(groups[0].at("server_name"), "mcp_docs");
    EXPECT_EQ(groups[0].at("tools").at(0).at("name"), "search");
    EXPECT_EQ(groups[0].at("tools").at(0).at("full_label"), "mcp_docs_search");
    EXPECT_EQ(json::parse(groups[0].at("tools").at(0).at("input_schema").as_string()), json::value(schema));

    const auto sent = host.command_args(tooling + "runAgentExtension");
    ASSERT_EQ(sent.size(), 1u) << host.stderr_text();
    EXPECT_EQ(sent[0].at("extensionId"), "srv-docs");
    EXPECT_EQ(sent[0].at("toolName"), "search");
    EXPECT_EQ(json::serialize(sent[0].at("args")), R"({"query":"tabs"})");
    // The server's own call went back by itself; the MCP result with the step's commit.
    const auto commits = calling.committed();
    auto local = std::find_if(commits.begin(), commits.end(), [](const json::value& c) {
        const auto& results = c.at("toolcall_results").as_array();
        return !results.empty() && results[0].at("toolcall_id") == "m1";
    });
    ASSERT_NE(local, commits.end()) << host.stderr_text();
    const auto& committed = local->at("toolcall_results").at(0);
    EXPECT_EQ(committed.at("toolcall_name"), "mcp_docs_search") << json::serialize(committed);
    EXPECT_EQ(committed.at("toolcall_status"), "success") << json::serialize(committed);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
