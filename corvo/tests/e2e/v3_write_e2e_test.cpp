// `corvo-host chat --workspace DIR` on the v3 road: the scripted model calls Write to create a
// file, then finishes. The builder's tool box has Write and the call runs over the IDE-backed
// environment: the change is recorded once and the file is written.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <fstream>
#include <map>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;
using http_test::MockBackend;
using http_test::Step;

constexpr auto v3_write_chat_timeout = 60s;
const std::string v3_write_key = "sk-e2e-write-5b1d-never-shown";

// One streamed answer of an OpenAI-compatible endpoint: some text, then the tool calls.
Step v3_write_completion(const std::string& text, const json::array& calls) {
    return http_test::sse(openai_completion_events(text, calls));
}

class V3Write : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(workspace());
        std::ofstream(workspace() / "notes.txt") << "first line\n";
        std::ofstream(model_file()) << json::serialize(json::object{
            {"provider", "openai"}, {"base_url", endpoint.url() + "/v1"}, {"model", "m-1"}});
    }
    std::filesystem::path workspace() const { return dir_.path() / "ws"; }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path model_file() const { return dir_.path() / "model.json"; }

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    Run chat(const std::string& message) {
        std::vector<std::string> args{"chat",        "--lib",        CORVO_LIB_PATH, "--workspace", workspace().string(),
                                      "--data-dir",  data().string(), "--model",     model_file().string(), "--yes",
                                      message};
        test::ChildProcess child(test::SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = args,
            .env = {{"CORVO_CHAT_API_KEY", v3_write_key}, {"KESTO_CORVO_LOG_LEVEL", "debug"}, {"no_proxy", "127.0.0.1"},
                    {"NO_PROXY", "127.0.0.1"}}});
        child.close_stdin();
        Run run;
        for (const auto& line : child.read_remaining_lines(v3_write_chat_timeout)) run.out += line + "\n";
        run.status = child.wait_exit(v3_write_chat_timeout).value_or(-1);
        run.err = child.stderr_text();
        return run;
    }

    TempDir dir_;
    MockBackend endpoint;
};

std::size_t v3_write_count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

TEST_F(V3Write, TheBuildersWriteCreatesTheFileOverTheIde) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    const std::string path = root + "/src/hello.txt";
    endpoint.script({
        v3_write_completion("Writing the file.",
                   json::array{json::object{{"id", "call_write_0001"},
                                            {"name", "Write"},
                                            {"arguments", {{"file_path", path}, {"content", "hello\nworld\n"}}}}}),
        v3_write_completion("", json::array{json::object{{"id", "call_finish_0002"}, {"name", "finish"}, {"arguments", {{"summary", "written"}}}}}),
    });
    auto run = chat("write hello");
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Write is offered to the model and its call reaches the tool, not a creation failure.
    EXPECT_NE(requests[0].body.find(R"("name":"Write")"), std::string::npos) << requests[0].body.substr(0, 4000);
    EXPECT_EQ(v3_write_count_of(log, "[ToolcallService] Update snapshot info, changes files: " + path), 1u) << log.substr(0, 20000);
    EXPECT_EQ(requests[1].body.find("update snapshot failed"), std::string::npos) << requests[1].body;
    // The new file holds the content, in its new folder; the old file is unchanged.
    EXPECT_EQ(read_text(workspace() / "src" / "hello.txt"), "hello\nworld\n");
    EXPECT_EQ(read_text(workspace() / "notes.txt"), "first line\n");
    for (const auto& text : {run.out, run.err, log}) EXPECT_EQ(text.find(v3_write_key), std::string::npos);
}

}  // namespace
}  // namespace corvo::e2e
