// The auto-run configuration and the file search through the probe plug-in and corvo-host: the
// arguments the IDE receives and the records its replies become.

#include "ide_command_host.hpp"

namespace {

using namespace ide_command_e2e;

constexpr std::string_view auto_run_command = "kesto.common.commands.tooling.getAutoRunConfig";

}  // namespace

TEST(IdeCommandRecordsE2E, TheAutoRunConfigurationIsTheDefaultWithoutDataAndRefusesAnUnknownFileOpMode) {
    IdeCommandDir dir;
    {
        IdeCommandHost host(dir, {}, json::object{{auto_run_command, {{"code", 0}}}});
        auto got = host.call("invoke_get_auto_run_config_command", {});
        EXPECT_EQ(got.data,
                  json::parse(R"({"config":{"ide":{"mcpAutoRun":"alwaysAsk","commandMode":"alwaysAsk"},)"
                              R"("vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},)"
                              R"("commands":{"allowList":[],"denyList":[]},"confirmMode":"default",)"
                              R"("fileOp":{"mode":"whitelist","allowPaths":[]}}})"));
        ASSERT_EQ(got.commands.size(), 1u);
        EXPECT_EQ(std::string(got.commands[0].at("command_id").as_string()), auto_run_command);
        EXPECT_EQ(got.commands[0].at("args").at(0).as_string(), R"({"chatSessionId":"chat-1"})");
        EXPECT_EQ(got.commands[0].at("timeout_ms"), 60000);
    }
    {
        auto data = json::parse(R"({"ide":{"mcpAutoRun":"alwaysRun","commandMode":"whitelist"},)"
                                R"("vond":{"mcpAutoRun":"alwaysRun","commandMode":"alwaysRun"},)"
                                R"("commands":{"allowList":["ls"],"denyList":["rm"]},"confirmMode":"m",)"
                                R"("fileOp":{"mode":"blacklist","allowPaths":[]}})");
        IdeCommandHost host(dir, {}, json::object{{auto_run_command, {{"code", 0}, {"data", data}}}});
        auto got = host.call("invoke_get_auto_run_config_command", {});
        EXPECT_EQ(got.data.at("error").at("name"), "ParseError") << got.data;
        EXPECT_NE(std::string(got.data.at("error").at("display").as_string())
                      .find("unknown variant `blacklist`, expected one of `alwaysAsk`, `whitelist`, `alwaysRun`"),
                  std::string::npos)
            << got.data;
    }
}

TEST(IdeCommandRecordsE2E, AFileSearchSendsItsKeysInOrderAndReadsEachFile) {
    IdeCommandDir dir;
    dir.write(dir.path / "ws" / "a.ts", "one\ntwo\n");
    dir.write(dir.path / "ws" / "b.txt", "x");
    IdeCommandHost host(dir, {});
    const auto ws = host.workspace();
    auto got = host.call("invoke_file_search_command",
                         {{"pattern", "*.ts"}, {"dir", ws}, {"max_results", 5}, {"timeout", -1}});
    ASSERT_TRUE(got.data.as_object().contains("files")) << got.data;
    const auto& files = got.data.at("files").as_array();
    ASSERT_EQ(files.size(), 1u) << got.data;
    EXPECT_EQ(std::string(files[0].at("path").as_string()), (fs::path(ws) / "a.ts").string());
    EXPECT_EQ(files[0].at("size"), 8);
    EXPECT_EQ(files[0].at("lineCount"), 2);
    ASSERT_EQ(got.commands.size(), 1u);
    EXPECT_EQ(got.commands[0].at("args").at(0).as_string(),
              json::serialize(json::object{{"filePattern", "*.ts"},
                                           {"searchDir", ws},
                                           {"maxResults", 5},
                                           {"timeout", -1},
                                           {"getContentLineCount", true},
                                           {"chatSessionId", "chat-1"}}));
}
