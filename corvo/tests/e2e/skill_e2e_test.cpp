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

constexpr const char* success = R"({"message":"success","code":0,"data":null})";

TEST(SkillE2E, SyncWritesTheBuiltinSkillsOnceAndASwitchOffRemovesThem) {
    TempDir dir;
    const fs::path builtin = dir.path() / "builtin_skills";
    {
        IpcHost host(skill_host(dir.path(), true));
        EXPECT_EQ(reply_of(host, 1, user_request("ide", "sync_builtin_skills", nullptr)), success);
        const fs::path debugger = builtin / "VEMO-debugger";
        ASSERT_TRUE(fs::exists(debugger / "SKILL.md")) << host.child().stderr_text();
        EXPECT_NE(file_text(debugger / "guides" / "workflow.md").find(debugger.string()), std::string::npos);
        EXPECT_TRUE(fs::exists(builtin / "VEMO-code-review" / "SKILL.md"));
        EXPECT_TRUE(fs::exists(builtin / "_shared" / "knowledges" / "references" / "git-mining.md"));
        // The user has not opted in to the knowledges skills.
        EXPECT_FALSE(fs::exists(builtin / "VEMO-knowledges-init"));

        // The second run finds the same switches and language: nothing is written.
        std::ofstream(builtin / "VEMO-insights" / "SKILL.md") << "edited";
        EXPECT_EQ(reply_of(host, 2, user_request("ide", "sync_builtin_skills", nullptr)), success);
        EXPECT_EQ(file_text(builtin / "VEMO-insights" / "SKILL.md"), "edited");
        EXPECT_NE(host.child().stderr_text().find("Skills already synced with same config, skipping"),
                  std::string::npos);
        EXPECT_EQ(host.finish(), 0);
    }
    {
        IpcHost host(skill_host(dir.path(), false));
        EXPECT_EQ(reply_of(host, 1, user_request("ide", "sync_builtin_skills", nullptr)), success);
        for (const char* gated : {"VEMO-debugger", "VEMO-code-review", "VEMO-insights", "VEMO-ui-code-design",
                                  "VEMO-generate-mini-app"})
            EXPECT_FALSE(fs::exists(builtin / gated)) << gated;
        EXPECT_TRUE(fs::exists(builtin / "_shared" / "knowledges" / "references" / "knowledge-format.md"));
        EXPECT_EQ(host.finish(), 0);
    }
}

}  // namespace
}  // namespace corvo::e2e
