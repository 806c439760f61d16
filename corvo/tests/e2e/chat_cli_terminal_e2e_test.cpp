// `corvo-host chat` as a user meets it, with the real library: a second run goes on with the
// session of the first and the turn sees its history, on both agent roads.
#include "chat_cli_fixture.hpp"

#include <regex>

namespace corvo::e2e {
namespace {

// The session's id as the run said it at its end.
std::string said_session(const std::string& err) {
    std::smatch found;
    static const std::regex line("corvo-host chat: session (\\S+)\n");
    return std::regex_search(err, found, line) ? found[1].str() : std::string();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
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

}  // namespace
}  // namespace corvo::e2e
