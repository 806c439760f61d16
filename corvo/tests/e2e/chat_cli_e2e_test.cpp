// `corvo-host chat` with the real library: the host's back-end stand-in syncs the catalogue that
// puts the session on the v3 agent process (kept on v2 with --v2, as the rows of the v2 plan loop
// run), the key reaches the model endpoint only, and the whole road against the scripted back end
// playing an OpenAI-compatible endpoint.
#include "chat_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;

// Without --v2 the session is on v3 and the turn goes to the v3 task service; it ends completed, or
// with its error's code and message.
TEST_F(ChatCli, WithoutV2TheSessionRunsOnTheV3Agent) {
    v2_road = false;
    endpoint.script({completion("Nothing to do.", json::array{})});
    auto run = chat("say hello", {});
    const auto log = read_text(data() / "chat.log");
    EXPECT_EQ(one("SELECT agent_process_support FROM chat_session"), "v3") << run.err;
    EXPECT_NE(log.find("[TaskServiceV2] agent_type: builder_v3 execute_for_v3 enabled"), std::string::npos)
        << log.substr(0, 4000);
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_NE(run.out.find("Nothing to do."), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(key), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos);
}

// Files that may grow no further (a file size limit, as a full disk would) fail the start with the
// database's error: the write past the limit is an error, not a signal that ends the host unheard.
TEST_F(ChatCli, AFileSizeLimitFailsTheStartWithTheDatabasesError) {
    file_size_limit_kib = 64;
    endpoint.script({completion("Nothing to do.", json::array{})});
    auto run = chat("say hello", {});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("corvo-host chat: the library failed: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Failed to initialize database original error: disk I/O error"), std::string::npos) << run.err;
}

// A new session on v3, the builder: its first turn runs a command that makes a file in the
// folder, its second finishes; the second request carries the call and its result.
TEST_F(ChatCli, OnV3TheBuilderRunsACommandThatChangesTheFolderAndFinishes) {
    v2_road = false;
    const std::string root = std::filesystem::canonical(workspace()).string();
    endpoint.script({
        completion("Making the file.",
                   json::array{json::object{{"id", "call_run_0001"},
                                            {"name", "RunCommand"},
                                            {"arguments", {{"command", "echo made > made.txt"}, {"cwd", root}, {"blocking", true}}}}}),
        completion("", json::array{json::object{{"id", "call_finish_0002"}, {"name", "finish"}, {"arguments", {{"summary", "made it"}}}}}),
    });
    auto run = chat("make a file", {"y"}, true);
    const auto log = read_text(data() / "chat.log");
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    EXPECT_EQ(one("SELECT agent_process_support FROM chat_session"), "v3");
    EXPECT_NE(run.out.find("Making the file."), std::string::npos) << run.out;
    EXPECT_EQ(read_text(workspace() / "made.txt"), "made\n");
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The user's text reaches the model once in each request, as the user message's own part.
    for (const auto& request : requests) {
        std::size_t seen = 0;
        for (auto at = request.body.find("make a file"); at != std::string::npos; at = request.body.find("make a file", at + 1))
            ++seen;
        EXPECT_EQ(seen, 1u) << request.body.substr(0, 4000);
    }
    // The second request holds the call and its result, as the history recorded them.
    EXPECT_NE(requests[1].body.find(R"(\"command\":\"echo made > made.txt\")"), std::string::npos) << requests[1].body;
    EXPECT_NE(requests[1].body.find("<command_exit_code>0</command_exit_code>"), std::string::npos) << requests[1].body;
    for (const auto& text : {run.out, run.err, log}) EXPECT_EQ(text.find(key), std::string::npos);
}

TEST_F(ChatCli, TheSyncedCatalogueKeepsTheSessionOnV2AndTheKeyIsNeverShown) {
    endpoint.script({completion("Nothing to do.", json::array{})});
    auto run = chat("say hello", {});
    const auto log = read_text(data() / "chat.log");
    ASSERT_FALSE(log.empty()) << run.err;
    // The stand-in's catalogue synced for every function before the session was made.
    EXPECT_NE(log.find("Successfully synced model info for Builder"), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find("Successfully synced model info for SystemDiagnosis"), std::string::npos);
    EXPECT_EQ(log.find("sync model info failed"), std::string::npos);
    EXPECT_EQ(one("SELECT agent_process_support FROM chat_session"), "v2");
    // A failed turn ends with its error's code and message; a completed one with exit 0.
    if (run.status != 0) {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(run.err.starts_with("corvo-host chat: error ")) << run.err;
    }
    // The key goes out to the endpoint only: never on the terminal, in the log or to the gateway.
    for (const auto& text : {run.out, run.err, log}) EXPECT_EQ(text.find(key), std::string::npos);
    for (const auto& request : endpoint.requests())
        EXPECT_EQ(request.header("Authorization").value_or("Bearer " + key), "Bearer " + key) << request.target;
}

// The road through the client-rendered loop and the turn's native tools; its calls' parameters
// follow the builder's tool definitions.
TEST_F(ChatCli, TheFullRoadPrintsTextAndCallsAndSkipsAHeldCall) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    endpoint.script({
        completion("Reading the notes.",
                   json::array{json::object{{"id", "call_view_0001"},
                                            {"name", "view_files"},
                                            {"arguments", {{"files", json::array{json::object{{"file_path", root + "/notes.txt"},
                                                                                              {"read_entire_file", true}}}}}}}}),
        completion("", json::array{json::object{{"id", "call_run_0002"},
                                                {"name", "run_command"},
                                                {"arguments", {{"command", "rm notes.txt"}, {"cwd", root}, {"blocking", true}}}}}),
        completion("", json::array{json::object{{"id", "call_finish_0003"}, {"name", "finish"}, {"arguments", {{"summary", "read them"}}}}}),
    });
    auto run = chat("read my notes", {"n"});
    EXPECT_EQ(run.status, 0) << run.err << "\n" << read_text(data() / "chat.log").substr(0, 20000);
    EXPECT_NE(run.out.find("Reading the notes."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("-> view_files " + root + "/notes.txt"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("? run_command rm notes.txt needs your approval. Run it? [y/N] "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("-> run_command rm notes.txt [skipped]"), std::string::npos) << run.out;
    EXPECT_TRUE(std::filesystem::exists(workspace() / "notes.txt"));
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/v1/chat/completions");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
    }
    // Each request after the first holds the last call's result.
    EXPECT_NE(requests[1].body.find("first line"), std::string::npos);
    EXPECT_NE(requests[1].body.find("call_view_0001"), std::string::npos);
    EXPECT_NE(requests[2].body.find("call_run_0002"), std::string::npos);
    for (const auto& text : {run.out, run.err, read_text(data() / "chat.log")}) EXPECT_EQ(text.find(key), std::string::npos);
}

// The builder reads a file, edits it with its native edit tool and runs a command: the command the
// empty allow list does not cover runs inside the sandbox through the launcher, and each request
// carries the last result.
TEST_F(ChatCli, TheBuilderEditsAFileAndRunsACommandInTheSandbox) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    const std::string notes = root + "/notes.txt";
    endpoint.script({
        completion("Reading the notes.",
                   json::array{json::object{
                       {"id", "call_view_0001"},
                       {"name", "view_files"},
                       {"arguments", {{"files", json::array{json::object{{"file_path", notes}, {"read_entire_file", true}}}}}}}}),
        completion("", json::array{json::object{
                           {"id", "call_edit_0002"},
                           {"name", "update_file"},
                           {"arguments", {{"file_path", notes}, {"old_str", "first line"}, {"new_str", "edited line"}}}}}),
        completion("", json::array{json::object{{"id", "call_run_0003"},
                                                {"name", "run_command"},
                                                {"arguments", {{"command", "cat notes.txt > copied.txt"}, {"cwd", root}, {"blocking", true}}}}}),
        completion("", json::array{json::object{{"id", "call_finish_0004"}, {"name", "finish"}, {"arguments", {{"summary", "edited"}}}}}),
        completion("Done.", json::array{}),
    });
    // The launcher names its parsed command on its error output, which the command's result holds.
    auto run = chat("edit my notes", {}, false, {{"VEMO_SANDBOX_LOG_LEVEL", "debug"}});
    const auto log = read_text(data() / "chat.log");
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(0, 20000);
    EXPECT_EQ(read_text(workspace() / "notes.txt"), "edited line\n") << run.out;
    EXPECT_EQ(read_text(workspace() / "copied.txt"), "edited line\n");
    EXPECT_NE(log.find("now_run_mode in_sandbox, will auto run"), std::string::npos);
    EXPECT_NE(log.find("is_run_in_sandbox: true"), std::string::npos);
    EXPECT_NE(run.out.find("-> run_command cat notes.txt > copied.txt"), std::string::npos) << run.out;

    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_NE(requests[1].body.find("call_view_0001"), std::string::npos);
    EXPECT_NE(requests[1].body.find("first line"), std::string::npos);
    EXPECT_NE(requests[2].body.find("call_edit_0002"), std::string::npos);
    EXPECT_NE(requests[3].body.find("call_run_0003"), std::string::npos);
    EXPECT_NE(requests[3].body.find("VEMO Sandbox params: Cli { command: Exec {"), std::string::npos) << requests[3].body;

    EXPECT_EQ(one("SELECT turn_status FROM chat_turn"), "completed");
    EXPECT_EQ(one("SELECT group_concat(message_role) FROM (SELECT message_role FROM chat_message ORDER BY created_at)"),
              "user,assistant");
    EXPECT_EQ(one("SELECT status FROM task"), "completed");
    EXPECT_NE(one("SELECT count(*) FROM history_v2"), "0");
    for (const auto& text : {run.out, run.err, log}) EXPECT_EQ(text.find(key), std::string::npos);
}

// A file write cut at the output limit goes on with what came, and the next request tells the
// model so.
TEST_F(ChatCli, AFileWriteCutAtTheOutputLimitGoesOn) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    endpoint.script({
        cut_completion("call_write_0001", "write_to_file",
                       R"({"file_path":")" + root + R"(/new.txt","rewrite":false,"content":"part one)"),
        completion("", json::array{json::object{{"id", "call_finish_0002"}, {"name", "finish"}, {"arguments", {{"summary", "wrote"}}}}}),
        completion("Done.", json::array{}),
    });
    auto run = chat("write a file", {});
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << read_text(data() / "chat.log").substr(0, 20000);
    EXPECT_EQ(read_text(workspace() / "new.txt"), "part one");
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("call_write_0001"), std::string::npos);
    EXPECT_NE(requests[1].body.find("The file content is incomplete. Please continue to complete it."), std::string::npos)
        << requests[1].body;
}

// An answer cut off by the connection ends the chat with its error; the text shown so far ends its
// line first.
TEST_F(ChatCli, AnAnswerCutOffByTheConnectionFailsAfterEndingItsLine) {
    v2_road = false;
    end_marker = true;
    endpoint.script({http_test::sse(
        {data_event(R"({"id":"x","object":"chat.completion.chunk","created":1,"model":"m-1","choices":[{"index":0,"delta":{"content":"Half an ans"}}]})")},
        Step::End::abort)});
    auto run = chat("hello", {});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("Half an ans\n<end>"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("corvo-host chat: error "), std::string::npos) << run.err;
}

// A read cut at the output limit cannot go on: the chat ends with 987 after one request.
TEST_F(ChatCli, AReadCutAtTheOutputLimitEndsTheChat) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    endpoint.script({cut_completion("call_view_0001", "view_files", R"({"files":[{"file_path":")" + root)});
    auto run = chat("read my notes", {});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.err.find("error 987"), std::string::npos) << run.err;
    // No request goes on from the cut call (a loaded machine may see the first request sent again).
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 1u);
    for (const auto& request : requests) EXPECT_EQ(request.body.find("call_view_0001"), std::string::npos) << request.body;
}

// On v2 the client-rendered loop renders its prompt through the plan prompt render service from the
// local templates: the system part names the workspace, and the first pass's user input carries
// the user's text and no final input.
TEST_F(ChatCli, OnV2ThePromptRendersFromTheLocalTemplatesWithoutAFinalInput) {
    endpoint.script({completion("Nothing to do.", json::array{})});
    auto run = chat("say hello", {});
    const auto log = read_text(data() / "chat.log");
    EXPECT_NE(log.find("is_render_with_dsl false is_render_dsl_with_one_function false"), std::string::npos)
        << log.substr(0, 4000);
    auto requests = endpoint.requests();
    ASSERT_FALSE(requests.empty()) << run.err;
    const std::string& body = requests.front().body;
    const std::string root = std::filesystem::canonical(workspace()).string();
    EXPECT_NE(body.find("You are a coding agent working in the workspace " + root), std::string::npos)
        << body.substr(0, 4000);
    EXPECT_NE(body.find("say hello"), std::string::npos) << body.substr(0, 4000);
    EXPECT_EQ(body.find("All steps are done"), std::string::npos) << body.substr(0, 4000);
}

}  // namespace
}  // namespace corvo::e2e
