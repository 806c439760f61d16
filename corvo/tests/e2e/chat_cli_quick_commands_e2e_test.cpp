// Commands that end at once, run through `corvo-host chat` on both agent roads (v3 by default, the
// v2 plan loop with --v2): each is seen ended soon after it ends, not at the next second.
#include "chat_cli_fixture.hpp"

#include <algorithm>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;

class ChatCliQuickCommands : public ChatCli, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ChatCli::SetUp();
        v2_road = GetParam();
    }
};

std::string quick_commands_road_name(const testing::TestParamInfo<bool>& info) { return info.param ? "V2" : "V3"; }

// Four sandboxed `true` steps: the model's next request follows each call well within the one
// second the status requests were once apart (the bound leaves a busy machine room to spare).
TEST_P(ChatCliQuickCommands, ACommandThatEndsAtOnceIsNotWaitedForASecond) {
    const std::string root = std::filesystem::canonical(workspace()).string();
    const std::string tool = v2_road ? "run_command" : "RunCommand";
    constexpr int steps = 4;
    std::vector<Step> script;
    for (int i = 0; i < steps; ++i)
        script.push_back(completion("", json::array{json::object{
                                            {"id", "call_true_" + std::to_string(i)},
                                            {"name", tool},
                                            {"arguments", {{"command", "true"}, {"cwd", root}, {"blocking", true}}}}}));
    script.push_back(completion("", json::array{json::object{
                                        {"id", "call_finish"}, {"name", "finish"}, {"arguments", {{"summary", "ran"}}}}}));
    script.push_back(completion("Done.", json::array{}));
    endpoint.script(std::move(script));

    auto run = chat("run true a few times", {}, true);
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_NE(log.find("is_run_in_sandbox: true"), std::string::npos);
    auto requests = endpoint.requests();
    std::erase_if(requests, [](const auto& r) { return r.target.find("chat/completions") == std::string::npos; });
    ASSERT_GE(requests.size(), static_cast<std::size_t>(steps + 1));
    std::vector<std::chrono::milliseconds> gaps;
    for (int i = 0; i < steps; ++i)
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(requests[i + 1].at - requests[i].at));
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[steps / 2], 600ms) << "median step " << gaps[steps / 2].count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Roads, ChatCliQuickCommands, testing::Values(false, true), quick_commands_road_name);

}  // namespace
}  // namespace corvo::e2e
