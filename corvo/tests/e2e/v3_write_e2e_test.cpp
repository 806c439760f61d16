// `corvo-host chat --workspace DIR` on the v3 road: the scripted model calls Write to create a
// file, then finishes. The builder's tool box has Write and the call runs over the IDE-backed
// environment: the change is recorded once and the file is written.
#include "chat_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

// `corvo-host chat --yes` on the v3 road.
class V3Write : public ChatCli {
protected:
    void SetUp() override {
        ChatCli::SetUp();
        v2_road = false;
    }
    Run chat(const std::string& message) { return ChatCli::chat(message, {}, true); }
};

TEST_F(V3Write, TheBuildersWriteCreatesTheFileOverTheIde) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    const std::string path = root + "/src/hello.txt";
    endpoint.script({
        completion("Writing the file.",
                   json::array{json::object{{"id", "call_write_0001"},
                                            {"name", "Write"},
                                            {"arguments", {{"file_path", path}, {"content", "hello\nworld\n"}}}}}),
        completion("", json::array{json::object{{"id", "call_finish_0002"}, {"name", "finish"}, {"arguments", {{"summary", "written"}}}}}),
    });
    auto run = chat("write hello");
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Write is offered to the model and its call reaches the tool, not a creation failure.
    EXPECT_NE(requests[0].body.find(R"("name":"Write")"), std::string::npos) << requests[0].body.substr(0, 4000);
    EXPECT_EQ(count_of(log, "[ToolcallService] Update snapshot info, changes files: " + path), 1u) << log.substr(0, 20000);
    EXPECT_EQ(requests[1].body.find("update snapshot failed"), std::string::npos) << requests[1].body;
    // The new file holds the content, in its new folder; the old file is unchanged.
    EXPECT_EQ(read_text(workspace() / "src" / "hello.txt"), "hello\nworld\n");
    EXPECT_EQ(read_text(workspace() / "notes.txt"), "first line\n");
    for (const auto& text : {run.out, run.err, log}) EXPECT_EQ(text.find(key), std::string::npos);
}

}  // namespace
}  // namespace corvo::e2e
