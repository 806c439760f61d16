// `corvo-host chat` as a user meets it, with the real library: a second run goes on with the
// session of the first and the turn sees its history, on both agent roads.
#include "chat_cli_fixture.hpp"

#include <csignal>
#include <regex>

namespace corvo::e2e {
namespace {

// The session's id as the run said it at its end.
std::string said_session(const std::string& err) {
    std::smatch found;
    static const std::regex line("corvo-host chat: session (\\S+)\n");
    return std::regex_search(err, found, line) ? found[1].str() : std::string();
}

TEST_F(ChatCli, ASecondRunGoesOnWithTheSessionAndSeesItsHistory) {
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "v2" : "v3");
        std::error_code ec;
        std::filesystem::remove_all(data(), ec);
        v2_road = v2;
        extra_args.clear();
        // v3 ends the turn on an answer without calls; the v2 loop on its finish, whose summary is the answer.
        const auto answer = [&](const char* text, const char* id) {
            return v2 ? completion(text, json::array{json::object{{"id", id}, {"name", "finish"}, {"arguments", {{"summary", text}}}}})
                      : completion(text, json::array{});
        };
        // Each request is answered by what it asks (the script's steps count every request so far).
        endpoint.route([&](const RecordedRequest& request) -> std::optional<Step> {
            if (request.body.find("which word did I say?") != std::string::npos) return answer("You said kiwi.", "call_finish_0002");
            return answer("The word is kiwi.", "call_finish_0001");
        });
        const auto before = endpoint.requests().size();
        auto first = chat("remember the word kiwi", {});
        ASSERT_EQ(first.status, 0) << first.err << first.out;
        const std::string session = said_session(first.err);
        ASSERT_FALSE(session.empty()) << first.err;
        EXPECT_EQ(one("SELECT session_id FROM chat_session"), session);
        const auto after_first = endpoint.requests().size();
        ASSERT_GT(after_first, before);

        for (const auto& way : {std::vector<std::string>{"--continue"}, std::vector<std::string>{"--session", session}}) {
            SCOPED_TRACE(way.front());
            const auto start = endpoint.requests().size();
            extra_args = way;
            auto again = chat("which word did I say?", {});
            EXPECT_EQ(again.status, 0) << again.err << again.out;
            EXPECT_EQ(said_session(again.err), session) << again.err;
            EXPECT_EQ(one("SELECT count(*) FROM chat_session"), "1");
            auto requests = endpoint.requests();
            ASSERT_GT(requests.size(), start) << again.err;
            // The first request of the run holds the earlier turn: the user's message and the answer.
            const std::string& body = requests[start].body;
            EXPECT_EQ(count_of(body, "remember the word kiwi"), 1u) << body.substr(0, 6000);
            EXPECT_NE(body.find("The word is kiwi."), std::string::npos) << body.substr(0, 6000);
            EXPECT_NE(body.find("which word did I say?"), std::string::npos);
        }
        extra_args.clear();
    }
}

// Ctrl-C while the question waits ends the turn canceled at once, without an answer typed: the
// held command does not run.
TEST_F(ChatCli, CtrlCAtTheQuestionEndsTheTurnCanceled) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "v2" : "v3");
        std::error_code ec;
        std::filesystem::remove_all(data(), ec);
        v2_road = v2;
        std::vector<Step> steps(endpoint.requests().size(), completion("", json::array{}));
        steps.push_back(completion("", json::array{json::object{
                                           {"id", "call_rm_0001"},
                                           {"name", v2 ? "run_command" : "RunCommand"},
                                           {"arguments", {{"command", "rm notes.txt"}, {"cwd", root}, {"blocking", true}}}}}));
        steps.push_back(completion("Stopped.", json::array{}));
        endpoint.script(std::move(steps));
        auto child = start_chat("tidy up");
        ASSERT_TRUE(child->wait_for_stdout("Run it? [y/N] ", chat_timeout)) << child->stderr_text();
        child->send_signal(SIGINT);
        // Standard input stays open: the turn ends without it.
        EXPECT_EQ(child->wait_exit(chat_timeout), 1) << child->stderr_text();
        const auto err = child->stderr_text();
        EXPECT_NE(err.find("corvo-host chat: stopping the turn"), std::string::npos) << err;
        EXPECT_NE(err.find("corvo-host chat: the chat ended canceled\n"), std::string::npos) << err;
        EXPECT_TRUE(std::filesystem::exists(workspace() / "notes.txt"));
    }
}

// The terminal names each call as the model called it, with its main argument and a short result,
// a command's line when it starts and its exit status when it ends, and no line for the finish.
TEST_F(ChatCli, TheTerminalShowsEachCallAsTheModelCalledItWithAShortResult) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "v2" : "v3");
        std::error_code ec;
        std::filesystem::remove_all(data(), ec);
        std::filesystem::remove(workspace() / "new.txt", ec);
        v2_road = v2;
        struct Call {
            const char* name;
            json::object arguments;
            std::string line;  // what the terminal shows of it
        };
        const std::vector<Call> calls =
            v2 ? std::vector<Call>{
                     {"write_to_file", {{"file_path", root + "/new.txt"}, {"content", "a\nb\nc\n"}, {"rewrite", false}},
                      "-> write_to_file " + root + "/new.txt [success] created 3 lines\n"},
                     {"search_by_regex", {{"query", "first"}}, "-> search_by_regex first [success] 1 line in 1 file\n"},
                     {"file_search", {{"file_pattern", "*.txt"}, {"dir_path", root}}, "-> file_search *.txt [success] 2 files\n"},
                     {"run_command", {{"command", "echo oops >&2; exit 3"}, {"cwd", root}, {"blocking", true}},
                      "-> run_command echo oops >&2; exit 3 [running]\n"
                      "-> run_command echo oops >&2; exit 3 [failed] exit 3: oops\n"},
                     {"run_command", {{"command", "echo fine"}, {"cwd", root}, {"blocking", true}},
                      "-> run_command echo fine [running]\n-> run_command echo fine [success] exit 0\n"},
                 }
               : std::vector<Call>{
                     // The stream carries no line count of a v3 Write.
                     {"Write", {{"file_path", root + "/new.txt"}, {"content", "a\nb\nc\n"}}, "-> Write " + root + "/new.txt [success] created"},
                     {"Grep", {{"pattern", "first"}, {"path", root}}, "-> Grep first [success] 1 file\n"},
                     {"Glob", {{"pattern", "*.txt"}}, "-> Glob *.txt [success] 2 files\n"},
                     {"RunCommand", {{"command", "echo oops >&2; exit 3"}, {"cwd", root}, {"blocking", true}},
                      "-> RunCommand echo oops >&2; exit 3 [running]\n"
                      "-> RunCommand echo oops >&2; exit 3 [failed] exit 3: oops\n"},
                     {"RunCommand", {{"command", "echo fine"}, {"cwd", root}, {"blocking", true}},
                      "-> RunCommand echo fine [running]\n-> RunCommand echo fine [success] exit 0\n"},
                 };
        std::vector<Step> steps(endpoint.requests().size(), completion("", json::array{}));
        int n = 0;
        for (const auto& call : calls)
            steps.push_back(completion("", json::array{json::object{
                                               {"id", "call_" + std::to_string(++n)}, {"name", call.name}, {"arguments", call.arguments}}}));
        steps.push_back(completion("All done here.", v2 ? json::array{json::object{{"id", "call_finish"},
                                                                                     {"name", "finish"},
                                                                                     {"arguments", {{"summary", "All done here."}}}}}
                                                        : json::array{}));
        endpoint.script(std::move(steps));
        auto run = chat("make a file and look around", {}, true);
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_EQ(read_text(workspace() / "new.txt"), "a\nb\nc\n");
        for (const auto& call : calls) EXPECT_NE(run.out.find(call.line), std::string::npos) << call.line << "\n" << run.out;
        EXPECT_NE(run.out.find("All done here.\n"), std::string::npos) << run.out;
        EXPECT_EQ(count_of(run.out, "All done here."), 1u) << run.out;
        EXPECT_EQ(run.out.find("-> finish"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("{\""), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace corvo::e2e
