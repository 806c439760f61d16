// `corvo-host chat` plays an IDE that has a dynamic configuration: over a turn of several steps the
// library asks it for the document once and serves every later reader from its cache, on both roads.
#include "chat_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

// The test parameter is the road, true for v2 and false for v3; with no SetUp of its own, the test
// body must set it before the chat starts.
class ChatCliStepCost : public ChatCli, public testing::WithParamInterface<bool> {};

TEST_P(ChatCliStepCost, TheDynamicConfigurationIsAskedOnceATurn) {
    v2_road = GetParam();
    const std::string root = std::filesystem::canonical(workspace()).string();
    std::vector<Step> steps;
    constexpr int reads = 3;
    // Each read is a separate model reply, so the turn spans several requests and later steps
    // could ask for the configuration again.
    for (int i = 0; i < reads; ++i) {
        const std::string id = "call_read_" + std::to_string(i);
        json::object arguments = v2_road ? json::object{{"files", json::array{json::object{{"file_path", root + "/notes.txt"},
                                                                                            {"read_entire_file", true}}}}}
                                         : json::object{{"file_path", root + "/notes.txt"}};
        steps.push_back(completion("reading", json::array{json::object{
                                                  {"id", id}, {"name", v2_road ? "view_files" : "Read"}, {"arguments", arguments}}}));
    }
    // The v3 script thus has five steps (three reads, the finish, the closing text) and the v2
    // script four.
    if (!v2_road)
        steps.push_back(completion("", json::array{json::object{{"id", "call_finish"}, {"name", "finish"}, {"arguments", {{"summary", "read"}}}}}));
    steps.push_back(completion("Done.", json::array{}));
    endpoint.script(std::move(steps));

    auto run = chat("read the notes", {});
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    // Three logged reads prove that the steps ran; without them a single configuration request
    // would show little.
    EXPECT_EQ(count_of(log, "Command ID: kesto.common.commands.tooling.readFile"), static_cast<std::size_t>(reads))
        << run.out;
    // The comma ends the id, so a longer command name with the same beginning is not counted.
    EXPECT_EQ(count_of(log, "Command ID: kesto.common.getDynamicConfig,"), 1u);
    EXPECT_EQ(count_of(log, "[IDECommandAdapter] Dynamic config updated, config: "), 1u);
    // A refused request would also count as one, so the refusal is ruled out separately.
    EXPECT_EQ(log.find("unknown command: kesto.common.getDynamicConfig"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothRoads, ChatCliStepCost, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "V2" : "V3"; });

}  // namespace
}  // namespace corvo::e2e
