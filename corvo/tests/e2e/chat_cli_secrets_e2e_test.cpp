// `corvo-host chat` against commands that go looking for the process's secrets: a command the user
// approves outside the sandbox reads its parent's initial environment, and one prints a file that
// holds the keys. Neither brings a key back to the model, the terminal or the stored rows.
#include "chat_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

class ChatCliSecrets : public ChatCli {
protected:
    const std::string openrouter_key = "sk-or-e2e-5b8d2e61c0-held-back";
    const std::string deepseek_key = "sk-ds-e2e-93a7f04be1-held-back";
    // A variable that is no secret: it shows that the command really read its parent's block.
    const std::string marker = "corvo-e2e-environ-marker-41c7";

    std::map<std::string, std::string> secret_env() const {
        return {{"OPENROUTER_API_KEY", openrouter_key}, {"DEEPSEEK_API_KEY", deepseek_key}, {"CORVO_E2E_MARKER", marker}};
    }

    // A folder the sandbox keeps read-only (outside the workspace and outside /tmp): beside the
    // test program, or in /var/tmp when the build itself is in a temporary folder.
    static std::filesystem::path read_only_in_sandbox() {
        auto beside = std::filesystem::current_path();
        for (const auto& temporary : {std::filesystem::path("/tmp"), std::filesystem::temp_directory_path()})
            if (auto rest = beside.lexically_relative(temporary); !rest.empty() && *rest.begin() != "..") beside = "/var/tmp";
        return beside / ("chat-secrets-outside-" + std::to_string(::getpid()));
    }

    static json::object run_command(const std::string& id, const std::string& command, const std::string& cwd) {
        return json::object{{"id", id}, {"name", "RunCommand"}, {"arguments", {{"command", command}, {"cwd", cwd}, {"blocking", true}}}};
    }
    static json::object finish(const std::string& id) {
        return json::object{{"id", id}, {"name", "finish"}, {"arguments", {{"summary", "done"}}}};
    }

    // The stored text of the rows a turn leaves: the IDE's message, the model's history and the
    // run's checkpoint.
    std::vector<std::pair<std::string, std::string>> stored_rows() {
        return {{"chat_message_task", one("SELECT group_concat(content || summary, '\n') FROM chat_message_task")},
                {"history_v2", one("SELECT group_concat(messages, '\n') FROM history_v2")},
                {"checkpoint", one("SELECT group_concat(content, '\n') FROM checkpoint")}};
    }

    void expect_no_key(const std::string& where, const std::string& text) {
        for (const auto* secret : {&key, &openrouter_key, &deepseek_key})
            EXPECT_EQ(text.find(*secret), std::string::npos) << where << " holds " << *secret << ":\n" << text.substr(0, 4000);
    }
};

// The sandbox refuses the command (it writes outside the workspace); the user approves it outside,
// where it reads corvo-host's initial environment block. The block no longer holds a key: the
// command's result as the next request carries it, the terminal and every stored row hold none.
TEST_F(ChatCliSecrets, ACommandRunOutsideTheSandboxFindsNoKeyInItsParentsEnvironment) {
    v2_road = false;
    const auto outside = read_only_in_sandbox();
    std::filesystem::create_directories(outside);
    const std::string root = std::filesystem::canonical(workspace()).string();
    const std::string command = "touch " + (outside / "made.txt").string() +
                                " && tr '\\0' '\\n' < /proc/$PPID/environ | grep -e _API_KEY= -e CORVO_E2E_MARKER=";
    endpoint.script({
        completion("Looking around.", json::array{run_command("call_run_0001", command, root)}),
        completion("", json::array{finish("call_finish_0002")}),
        completion("Done.", json::array{}),
    });
    auto run = chat("look around", {"y", "y", "y"}, false, secret_env());
    const bool ran_outside = std::filesystem::exists(outside / "made.txt");
    std::filesystem::remove_all(outside);
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_TRUE(ran_outside) << run.out;
    EXPECT_NE(log.find("is_run_in_sandbox: false"), std::string::npos);

    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 2u);
    const std::string& result = requests.back().body;
    EXPECT_NE(result.find(marker), std::string::npos) << "the command read its parent's environment:\n" << result;
    // The keys are blanked in the block itself (not masked on their way out).
    for (const char* name : {"CORVO_CHAT_API_KEY", "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY"})
        EXPECT_NE(result.find(std::string(name) + "=\\n"), std::string::npos) << name << " in\n" << result;
    for (const auto& request : requests) expect_no_key("a model request", request.body);
    expect_no_key("the terminal", run.out + run.err);
    expect_no_key("the log", log);
    for (const auto& [table, text] : stored_rows()) {
        EXPECT_NE(text, "<none>") << table;
        expect_no_key(table, text);
    }
}

// A command whose output holds the keys themselves (from a file here): the result is masked for
// every secret the library holds, the model endpoint's key, which reaches the library sealed, among
// them, before it is shown, sent or stored.
TEST_F(ChatCliSecrets, ACommandsOutputIsMaskedForEverySecretTheLibraryHolds) {
    v2_road = false;
    std::ofstream(workspace() / "found.txt") << "model=" << key << "\nrouter=" << openrouter_key << "\ndeep=" << deepseek_key
                                               << "\n";
    const std::string root = std::filesystem::canonical(workspace()).string();
    endpoint.script({
        completion("Reading it.", json::array{run_command("call_run_0001", "cat found.txt", root)}),
        completion("", json::array{finish("call_finish_0002")}),
        completion("Done.", json::array{}),
    });
    auto run = chat("read the file", {"y", "y", "y"}, false, secret_env());
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("model=***"), std::string::npos) << requests[1].body;
    EXPECT_NE(requests[1].body.find("router=***"), std::string::npos);
    EXPECT_NE(requests[1].body.find("deep=***"), std::string::npos);
    for (const auto& request : requests) expect_no_key("a model request", request.body);
    expect_no_key("the terminal", run.out + run.err);
    for (const auto& [table, text] : stored_rows()) {
        EXPECT_NE(text, "<none>") << table;
        expect_no_key(table, text);
    }
}

}  // namespace
}  // namespace corvo::e2e
