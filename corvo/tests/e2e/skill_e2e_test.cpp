// The builtin skills installed through corvo-host: "sync_builtin_skills" of service "ide".
#include "handler_calls.hpp"

#include <fstream>
#include <sstream>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

HostOptions skill_host(const fs::path& user_data, bool switches_on) {
    return HostOptions{
        .env = {{"KESTO_USER_DATA_DIR", user_data.string()}},
        .commands = json::object{{"kesto.event.getABTestConfigByKey",
                                  json::object{{"enable", switches_on}, {"defaultInUse", false}}}},
    };
}

constexpr const char* success = R"({"message":"success","code":0,"data":true})";

// The IDE's request on its connection "conn-1", so that the library can send it IDE commands.
std::string sync_request(IpcHost& host, int id) {
    json::object packet{{"packet_type", "request"},
                        {"channel_id", "c" + std::to_string(id)},
                        {"session_id", "conn-1"},
                        {"params", user_request("ide", "sync_builtin_skills", nullptr)}};
    json::object call{{"jsonrpc", "2.0"}, {"id", id}, {"method", "request"}, {"params", json::array{std::move(packet)}}};
    auto response = host.call(call);
    const auto* result = response.if_contains("result");
    if (!result || !result->is_object() || !result->as_object().contains("params"))
        return "no reply: " + json::serialize(response) + "\nstderr:\n" + host.child().stderr_text();
    return json::serialize(result->at("params"));
}

TEST(SkillE2E, SyncWritesTheBuiltinSkillsOnceAndASwitchOffRemovesThem) {
    TempDir dir;
    const fs::path builtin = dir.path() / "builtin_skills";
    {
        IpcHost host(skill_host(dir.path(), true));
        EXPECT_EQ(sync_request(host, 1), success);
        const fs::path debugger = builtin / "VEMO-debugger";
        ASSERT_TRUE(fs::exists(debugger / "SKILL.md")) << host.child().stderr_text();
        EXPECT_NE(file_text(debugger / "guides" / "workflow.md").find(debugger.string()), std::string::npos);
        EXPECT_TRUE(fs::exists(builtin / "VEMO-code-review" / "SKILL.md"));
        EXPECT_TRUE(fs::exists(builtin / "_shared" / "knowledges" / "references" / "git-mining.md"));
        // The user has not opted in to the knowledges skills.
        EXPECT_FALSE(fs::exists(builtin / "VEMO-knowledges-init"));

        // The second run finds the same switches and language: nothing is written.
        std::ofstream(builtin / "VEMO-insights" / "SKILL.md") << "edited";
        EXPECT_EQ(sync_request(host, 2), success);
        EXPECT_EQ(file_text(builtin / "VEMO-insights" / "SKILL.md"), "edited");
        // Both runs read the switches; only the first went through the folders. The log is read once
        // the host has ended, so every line it wrote is in.
        EXPECT_EQ(host.finish(), 0);
        const std::string log = host.child().stderr_text();
        auto count = [&log](std::string_view part) {
            std::size_t n = 0;
            for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("[BuiltinSkillSync] Got VEMO-insights AB config: enable=true"), 2u) << log;
        EXPECT_EQ(count("[BuiltinSkillSync] Completed syncing builtin skills (language=English)"), 1u);
    }
    {
        IpcHost host(skill_host(dir.path(), false));
        EXPECT_EQ(sync_request(host, 1), success);
        for (const char* gated : {"VEMO-debugger", "VEMO-code-review", "VEMO-insights", "VEMO-ui-code-design",
                                  "VEMO-generate-mini-app"})
            EXPECT_FALSE(fs::exists(builtin / gated)) << gated;
        EXPECT_TRUE(fs::exists(builtin / "_shared" / "knowledges" / "references" / "knowledge-format.md"));
        EXPECT_EQ(host.finish(), 0);
    }
}

}  // namespace
}  // namespace corvo::e2e
