// `corvo-host chat --workspace DIR` without a code graph service of its own plays one: the
// builder's SearchCodebase finds the folder's function that the query names, from the tree-sitter
// index, and a file changed since then is looked at again.
#include "chat_cli_fixture.hpp"

#include <filesystem>
#include <fstream>

namespace corvo::e2e {
namespace {

TEST_F(ChatCli, WithoutACodeGraphServiceTheHostsOwnIndexAnswersSearchCodebase) {
    v2_road = false;
    std::filesystem::create_directories(workspace() / "src");
    std::ofstream(workspace() / "src" / "retry.py") << "import time\n\n\n"
                                                      "def unrelated():\n    return 1\n\n\n"
                                                      "def retry_loop(attempts):\n"
                                                      "    for i in range(attempts):\n"
                                                      "        time.sleep(i)\n";
    endpoint.script({
        completion("Looking.", json::array{json::object{
                                   {"id", "call_search_0001"},
                                   {"name", "SearchCodebase"},
                                   {"arguments", {{"query", "retry_loop"}, {"information_request", "the retry_loop"}}}}}),
        completion("", json::array{json::object{{"id", "call_finish_0002"}, {"name", "finish"}, {"arguments", {{"summary", "found"}}}}}),
    });
    auto run = chat("where is the retry loop", {}, true);
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    EXPECT_NE(log.find("Zuka IPC Server is ready"), std::string::npos);
    EXPECT_EQ(log.find("retrieve_code_chunk request error"), std::string::npos);
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The call's result holds the function, not its neighbour.
    EXPECT_NE(requests[1].body.find("def retry_loop(attempts):"), std::string::npos) << requests[1].body;
    EXPECT_EQ(requests[1].body.find("def unrelated():"), std::string::npos) << requests[1].body;
}

}  // namespace
}  // namespace corvo::e2e
