// `corvo-host chat --v2` with the real library: the client-rendered plan loop's tool calls against
// the scripted OpenAI-compatible endpoint, checked on disk, in the stored turn and in the model's
// requests.
#include "chat_cli_fixture.hpp"

#include <unistd.h>

namespace corvo::e2e {
namespace {

std::string log_tail(const std::string& log) { return log.substr(log.size() > 20000 ? log.size() - 20000 : 0); }

// A folder outside the workspace and outside /tmp, which the sandbox leaves writable: beside the
// test program, or in /var/tmp when the build itself lies in a temporary folder.
std::filesystem::path outside_the_sandbox(const std::string& name) {
    auto beside = std::filesystem::current_path();
    for (const auto& temporary : {std::filesystem::path("/tmp"), std::filesystem::temp_directory_path()})
        if (auto rest = beside.lexically_relative(temporary); !rest.empty() && *rest.begin() != "..") beside = "/var/tmp";
    auto folder = beside / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

using ChatCliV2 = ChatCli;

// A command the sandbox refused is offered outside it, even with --yes: approved, it runs again
// outside the sandbox; declined, the sandbox's result is the call's. Either way the turn goes on.
TEST_F(ChatCliV2, ACommandTheSandboxRefusedIsOfferedOutsideIt) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    for (const std::string answer : {"y", "n"}) {
        SCOPED_TRACE(answer);
        std::filesystem::remove_all(data());
        const auto outside = outside_the_sandbox("v2-sandbox-outside");
        const auto target = outside / "made.txt";
        MockBackend model;
        std::ofstream(model_file()) << json::serialize(
            json::object{{"provider", "openai"}, {"base_url", model.url() + "/v1"}, {"model", "m-1"}});
        model.script({
            completion("Touching.", json::array{json::object{{"id", "call_run_0001"},
                                                             {"name", "run_command"},
                                                             {"arguments", {{"command", "touch " + target.string()},
                                                                            {"cwd", root},
                                                                            {"blocking", true}}}}}),
            completion("", json::array{json::object{{"id", "call_finish_0002"}, {"name", "finish"}, {"arguments", {{"summary", "done"}}}}}),
            completion("Done.", json::array{}),
        });
        auto run = chat("touch it", {answer}, true);
        const bool made = std::filesystem::exists(target);
        std::filesystem::remove_all(outside);
        const auto log = read_text(data() / "chat.log");
        EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log_tail(log);
        // The first run was inside the sandbox, which refused the write.
        const auto inside = log.find("is_run_in_sandbox: true");
        ASSERT_NE(inside, std::string::npos) << log_tail(log);
        EXPECT_EQ(made, answer == "y") << run.out;
        EXPECT_EQ(log.find("is_run_in_sandbox: false", inside) != std::string::npos, answer == "y") << log_tail(log);
        EXPECT_EQ(one("SELECT turn_status FROM chat_turn"), "completed");
        // The model's next request carries the call's result: the sandbox's refusal when declined.
        const auto requests = model.requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_NE(requests[1].body.find("call_run_0001"), std::string::npos);
        EXPECT_EQ(requests[1].body.find("VEMO Sandbox Error: hit restricted") != std::string::npos, answer == "n")
            << requests[1].body.substr(0, 6000);
    }
}

// With the user's switch for file operations outside the workspace on, a write outside it waits for
// the user (the IDE's rule allows no outside path), also when the path reaches out with "..":
// declined, nothing is written and the model hears that the user skipped it; approved, the write
// runs (and meets the stand-in IDE's own refusal to touch files outside the workspace).
TEST_F(ChatCliV2, AWriteOutsideTheWorkspaceWaitsForTheUser) {
    // The first turn makes the database; the user then turns the switch on.
    endpoint.script({completion("Nothing to do.", json::array{})});
    ASSERT_EQ(chat("say hello", {}).status, 0);
    one("INSERT INTO user_configuration (uc_id, user_id, configuration) VALUES ('uc-e2e', '10001', "
        "'{\"file_op_outside_workspace\":{\"enabled\":true,\"available\":true}}') ON CONFLICT(user_id) DO UPDATE SET "
        "configuration = json_set(configuration, '$.file_op_outside_workspace', json('{\"enabled\":true,\"available\":true}'))");
    const std::string root = std::filesystem::canonical(workspace()).string();
    struct Case {
        std::string path;  // as the model names it
        std::filesystem::path lands;
        std::string answer;
    };
    const std::vector<Case> cases{
        {root + "/../dotted.txt", dir_.path() / "dotted.txt", "n"},
        {root + "/sub/../../dotted.txt", dir_.path() / "dotted.txt", "y"},
        {(dir_.path() / "plain.txt").string(), dir_.path() / "plain.txt", "n"},
    };
    const std::string skipped = "is skipped by user, the user does not want to modify this file";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.answer);
        MockBackend model;
        std::ofstream(model_file()) << json::serialize(
            json::object{{"provider", "openai"}, {"base_url", model.url() + "/v1"}, {"model", "m-1"}});
        model.script({
            completion("Writing.", json::array{json::object{{"id", "call_write_0001"},
                                                            {"name", "write_to_file"},
                                                            {"arguments", {{"file_path", c.path},
                                                                           {"rewrite", false},
                                                                           {"content", "outside\n"}}}}}),
            completion("", json::array{json::object{{"id", "call_finish_0002"}, {"name", "finish"}, {"arguments", {{"summary", "done"}}}}}),
            completion("Done.", json::array{}),
        });
        auto run = chat("write it", {c.answer});
        const auto log = read_text(data() / "chat.log");
        EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log_tail(log);
        EXPECT_FALSE(std::filesystem::exists(c.lands));
        EXPECT_NE(log.find("manual_confirm_reason is: file_outside_workspace"), std::string::npos) << log_tail(log);
        const auto requests = model.requests();
        ASSERT_GE(requests.size(), 2u) << log_tail(log);
        EXPECT_NE(requests[1].body.find("call_write_0001"), std::string::npos);
        EXPECT_EQ(requests[1].body.find(skipped) != std::string::npos, c.answer == "n") << requests[1].body.substr(0, 6000);
    }
}

// A turn that writes a file and then answers asks the model twice: the diagnostics read after the
// final answer is the loop's own and ends the turn. The user's text is wrapped once in the prompt.
TEST_F(ChatCliV2, ATurnThatWritesAFileAsksForItsAnswerOnce) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    endpoint.script({
        completion("Writing.", json::array{json::object{{"id", "call_write_0001"},
                                                        {"name", "write_to_file"},
                                                        {"arguments", {{"file_path", root + "/made.txt"},
                                                                       {"rewrite", false},
                                                                       {"content", "made\n"}}}}}),
        completion("The file is made.", json::array{}),
        completion("Done again.", json::array{}),
    });
    auto run = chat("make a file", {});
    const auto log = read_text(data() / "chat.log");
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log_tail(log);
    EXPECT_EQ(read_text(workspace() / "made.txt"), "made\n");
    EXPECT_EQ(log.find("not available in given tool list"), std::string::npos) << log_tail(log);
    const auto requests = endpoint.requests();
    EXPECT_EQ(requests.size(), 2u) << log_tail(log);
    EXPECT_EQ(run.out.find("Done again."), std::string::npos) << run.out;
    EXPECT_EQ(one("SELECT turn_status FROM chat_turn"), "completed");
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].body.find(R"(<user_input>\nmake a file\n</user_input>)"), std::string::npos)
        << requests[0].body.substr(0, 6000);
    for (const auto& request : requests) EXPECT_EQ(count_of(request.body, "<user_input>"), 1u) << request.body.substr(0, 6000);
    EXPECT_EQ(count_of(one("SELECT group_concat(messages, ' ') FROM history_v2"), "<user_input>"), 1u);
}

}  // namespace
}  // namespace corvo::e2e
