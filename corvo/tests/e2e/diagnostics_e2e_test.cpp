// The linter errors a chat turn shows the model, with the IDE's diagnostics given to corvo-host.

#include "chat_cli_fixture.hpp"
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

class DiagnosticsChat : public ChatCli {
protected:
    // The IDE's answers that replace the host's own, written where --commands reads them.
    void answer_commands(const json::object& payloads) {
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before chat() can start a host that reads it. The assignment to extra_args
        // replaces arguments set earlier in the test.
        const auto path = dir_.path() / "commands.json";
        std::ofstream(path) << json::serialize(payloads);
        extra_args = {"--commands", path.string()};
    }
};

// With the edit-file linter check switched on, the file's errors after the write reach the model in
// the next request, inside the linter block.
TEST_F(DiagnosticsChat, AnEditShowsTheFileErrorsInTheNextRequest) {
    // The canonical path has its symbolic links resolved, and the same string serves as the
    // diagnostic's uri and as the write's file_path, so the two match exactly.
    const std::string root = std::filesystem::canonical(workspace()).string();
    const std::string file = root + "/notes.txt";
    // The line break inside the message is deliberate: the model must get the error on one line,
    // with the break turned into two spaces. Severity 8 is the one expected to be shown as
    // "Error".
    json::object error{{"uri", file},
                       {"range", {{"startLineNumber", 1}, {"startColumn", 1}, {"endLineNumber", 1}, {"endColumn", 6}}},
                       {"message", "Missing semicolon\nhere"},
                       {"severity", 8},
                       {"source", "lint"}};
    // Copied from the error so that the two differ in message and severity alone; if the warning
    // is left out, its place in the file cannot be the reason.
    json::object warning = error;
    warning["message"] = "Only a warning";
    warning["severity"] = 4;
    // The warning is listed first, so taking just the first entry would not pass for filtering by
    // severity.
    answer_commands({{"kesto.common.commands.tooling.getDiagnostics",
                      json::object{{"code", 0}, {"data", json::array{warning, error}}}}});
    // The scripted answers are used in order: the write answers request 0, its result travels in
    // request 1, which is answered by finish, and the last text is there for a closing request.
    endpoint.script({
        completion("", json::array{json::object{
                           {"id", "call_write_0001"},
                           {"name", "write_to_file"},
                           {"arguments", {{"file_path", file}, {"rewrite", true}, {"content", "changed line\n"}}}}}),
        completion("", json::array{json::object{{"id", "call_finish_0002"}, {"name", "finish"}, {"arguments", {{"summary", "edited"}}}}}),
        completion("Done.", json::array{}),
    });
    auto run = chat("edit my notes", {}, true, {{"VEMO_ENABLE_EDIT_LINTER_ERROR", "1"}});
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << read_text(data() / "chat.log").substr(0, 20000);
    // Shows that the write really happened, so the linter block belongs to a finished edit.
    EXPECT_EQ(read_text(workspace() / "notes.txt"), "changed line\n");
    auto requests = endpoint.requests();
    // Request 1 is indexed below and must exist; a chat that stopped after the write's answer
    // would end here.
    ASSERT_GE(requests.size(), 2u);
    const std::string& next = requests[1].body;
    EXPECT_NE(next.find("<linter_error>"), std::string::npos) << next;
    EXPECT_NE(next.find("Line 1: Missing semicolon  here, severity: Error"), std::string::npos) << next;
    EXPECT_EQ(next.find("Only a warning"), std::string::npos) << next;
    // The first request was sent before any edit, so a block there could not come from the write.
    EXPECT_EQ(requests[0].body.find("<linter_error>"), std::string::npos);
}

// Switched off, the same edit sends no linter block.
TEST_F(DiagnosticsChat, WithTheCheckOffNoLinterBlockIsSent) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    const std::string file = root + "/notes.txt";
    // Still an error of severity 8, the kind the test above sees reported, so its absence is down
    // to the switch and not to the severity filter.
    json::object error{{"uri", file},
                       {"range", {{"startLineNumber", 1}, {"startColumn", 1}, {"endLineNumber", 1}, {"endColumn", 6}}},
                       {"message", "Missing semicolon"},
                       {"severity", 8}};
    answer_commands({{"kesto.common.commands.tooling.getDiagnostics",
                      json::object{{"code", 0}, {"data", json::array{error}}}}});
    endpoint.script({
        completion("", json::array{json::object{
                           {"id", "call_write_0001"},
                           {"name", "write_to_file"},
                           {"arguments", {{"file_path", file}, {"rewrite", true}, {"content", "changed line\n"}}}}}),
        completion("", json::array{json::object{{"id", "call_finish_0002"}, {"name", "finish"}, {"arguments", {{"summary", "edited"}}}}}),
        completion("Done.", json::array{}),
    });
    // No environment is passed here, which leaves VEMO_ENABLE_EDIT_LINTER_ERROR out; the scripted
    // turn is the same as above.
    auto run = chat("edit my notes", {}, true);
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out;
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].body.find("<linter_error>"), std::string::npos) << requests[1].body;
}

// One server-sent event: the blank line ends it, and serialized JSON escapes line breaks, so the
// data stays on a single line.
std::string gateway_event(const std::string& name, const json::object& data) {
    return "event: " + name + "\ndata: " + json::serialize(data) + "\n\n";
}

// "generate_system_diagnosis" through corvo-host with the model gateway scripted: the model's
// reasoning, text and tool call reach the IDE as "diagnosis" events in that order, then "done".
TEST(SystemDiagnosisE2E, TheModelAnswerStreamsAsDiagnosisEventsThenDone) {
    constexpr std::string_view raw_chat = "/api/ide/v2/llm_raw_chat";
    MockBackend gateway;
    // The name and arguments sit under "function_call", and the arguments are a string holding
    // JSON, not an object.
    json::object call{{"index", 0},
                      {"id", "call_1"},
                      {"type", "function"},
                      {"function_call", {{"name", "restartExtensionHost"}, {"arguments", "{}"}}}};
    // Answers are chosen by path and not by order, so other requests the host may make get a 404
    // and cannot use up the model's stream.
    gateway.route([&](const RecordedRequest& r) -> std::optional<Step> {
        if (r.target != raw_chat) {
            Step missing;
            missing.status = 404;
            return missing;
        }
        // The reasoning and tool call events carry an empty "response". They must not produce text
        // events of their own: the expected list has a single "text_delta".
        return http_test::sse({gateway_event("output", {{"response", ""}, {"reasoning_content", "looking"}}),
                               gateway_event("output", {{"response", "The extension host is busy."}}),
                               gateway_event("output", {{"response", ""}, {"tool_calls", json::array{call}}}),
                               gateway_event("done", {{"finish_reason", "stop"}})});
    });
    TempDir dir;
    // Both spellings of the proxy exception are set so that calls to the local gateway do not go
    // through a proxy configured on the machine.
    IpcHost host(HostOptions{.env = {{"no_proxy", "127.0.0.1"},
                                     {"NO_PROXY", "127.0.0.1"},
                                     {"CORVO_PAYLOAD_SEAL_KEY", std::string(64, 'a')}},
                             .boot_config = boot_record_with_gateway(gateway.url()),
                             .data_dir = dir.path()});
    // The null parent_pid and handles are part of the test: a process without these values must
    // still be accepted.
    json::object data{{"process_list", json::array{json::object{{"pid", 7},
                                                                {"parent_pid", nullptr},
                                                                {"root_pid", 7},
                                                                {"name", "ide"},
                                                                {"cpu", 93.5},
                                                                {"memory", 2048},
                                                                {"handles", nullptr},
                                                                {"command", "ide --type=extensionHost"}}}},
                      {"ide_root_pid", 7},
                      {"os_info", "Linux 6.1"},
                      {"language", "en"},
                      {"commands", json::array{json::object{{"name", "restartExtensionHost"},
                                                            {"description", "Restarts the extension host"},
                                                            {"parameters", {{"type", "object"}}}}}},
                      {"message_id", "m-diag"}};
    auto replies = stream_of(host, 1, user_request("system_diagnosis", "generate_system_diagnosis", data));
    // Each reply is reduced to its payload's type. One without a payload is kept as its whole
    // text, so an error reply appears in full in the failed comparison.
    std::vector<std::string> kinds;
    for (const auto& reply : replies) {
        auto parsed = json::parse(reply).as_object();
        const auto* payload = parsed.at("data").is_object() ? parsed.at("data").as_object().if_contains("payload") : nullptr;
        kinds.push_back(payload ? std::string(payload->at("type").as_string()) : reply);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"reasoning_delta", "text_delta", "tool_calls", "done"}))
        << testing::PrintToString(replies) << "\n" << host.child().stderr_text().substr(0, 20000);
    // Replies 2 and 3 are read by index below.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_NE(replies[2].find(R"("name":"restartExtensionHost")"), std::string::npos) << replies[2];
    // The closing event repeats the text that was streamed before it, not just the end of the
    // stream.
    EXPECT_NE(replies[3].find("The extension host is busy."), std::string::npos) << replies[3];
    std::string model_call;
    // Picks out the body sent to the model; were there several such calls, the last would be kept.
    for (const auto& r : gateway.requests())
        if (r.target == raw_chat) model_call = r.body;
    // The command's name reaches the model from the request's "commands" list, which is how the
    // model can know what to call.
    EXPECT_NE(model_call.find("restartExtensionHost"), std::string::npos) << model_call;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
