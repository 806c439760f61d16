// The IDE commands that change files, the file diff, a run-status query the IDE never answers and
// the reply codes of tool commands, through the probe plug-in and corvo-host.

#include "ide_command_host.hpp"

#include <iterator>
#include <map>

namespace {

using namespace ide_command_e2e;

std::string ide_changes_args(const IdeCommandHost::Outcome& got) {
    if (got.commands.size() != 1) return "commands: " + std::to_string(got.commands.size());
    return std::string(got.commands[0].at("command_id").as_string()) + " " +
           std::string(got.commands[0].at("args").at(0).as_string());
}

std::string ide_changes_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(IdeCommandChangesE2E, EachFileChangeSendsItsExactKeysAndTheFileDiffListsTheChanges) {
    IdeCommandDir dir;
    const auto ws = dir.path / "ws";
    dir.write(ws / "old.txt", "one\ntwo\n");
    dir.write(ws / "gone.txt", "bye\n");
    IdeCommandHost host(dir, {});
    const std::string prefix = "kesto.common.commands.tooling.";

    auto created = host.call("invoke_create_file_command", {{"path", "new.txt"}, {"content", "fresh\n"}, {"allow_outside", false}});
    EXPECT_EQ(created.data, json::value(json::object{{"done", true}})) << created.data;
    EXPECT_EQ(ide_changes_args(created),
              prefix + R"(createFile {"filePath":"new.txt","content":"fresh\n","forceSave":true,"allowOutsideWorkspace":false,"chatSessionId":"chat-1"})");
    EXPECT_EQ(ide_changes_read(ws / "new.txt"), "fresh\n");

    auto written = host.call("invoke_write_file_command", {{"path", "old.txt"}, {"content", "one\n2\n"}, {"force_save", true}});
    EXPECT_EQ(written.data, json::value(json::object{{"done", true}})) << written.data;
    EXPECT_EQ(ide_changes_args(written),
              prefix + R"(writeFile {"filePath":"old.txt","content":"one\n2\n","forceSave":true,"chatSessionId":"chat-1"})");
    EXPECT_EQ(ide_changes_read(ws / "old.txt"), "one\n2\n");

    auto streamed = host.call("invoke_write_sse_file_command", {{"path", "sse.txt"},
                                                                {"content", "streamed\n"},
                                                                {"signal", "finished"},
                                                                {"chat_model", "m1"},
                                                                {"message_id", "msg-1"},
                                                                {"call_id", "call-1"},
                                                                {"current_round", 3},
                                                                {"has_folder", true},
                                                                {"allow_outside", false}});
    EXPECT_EQ(streamed.data, json::value(json::object{{"done", true}})) << streamed.data;
    EXPECT_EQ(ide_changes_args(streamed),
              prefix + R"(writeSSEFile {"filePath":"sse.txt","content":"streamed\n","forceSave":true,"signal":"finished",)"
                       R"("callContext":{"chatModel":"m1","chatType":"builder","sessionId":"chat-1","messageId":"msg-1",)"
                       R"("currentRound":3,"callId":"call-1","hasFolder":true,"applyModelName":""},)"
                       R"("allowOutsideWorkspace":false,"chatSessionId":"chat-1"})");
    EXPECT_EQ(ide_changes_read(ws / "sse.txt"), "streamed\n");

    // An empty list is still sent and answered; the host rejects it.
    auto none = host.call("delete_files_command", {{"paths", json::array{}}, {"allow_outside", false}});
    EXPECT_EQ(none.data.at("error").at("kind"), "PathMissingError") << none.data;
    EXPECT_EQ(ide_changes_args(none),
              prefix + R"(deleteFile {"filePaths":[],"allowOutsideWorkspace":false,"chatSessionId":"chat-1"})");
    auto deleted = host.call("delete_files_command", {{"paths", json::array{"gone.txt"}}, {"allow_outside", false}});
    EXPECT_EQ(deleted.data, json::value(json::object{{"done", true}})) << deleted.data;
    EXPECT_FALSE(fs::exists(ws / "gone.txt"));

    auto diff = host.call("invoke_get_file_diff_command", {});
    EXPECT_EQ(ide_changes_args(diff), prefix + R"(getFileDiff {"projectId":"","chatSessionId":"chat-1"})");
    ASSERT_TRUE(diff.data.as_object().contains("files")) << diff.data;
    std::map<std::string, std::string> statuses;
    for (const auto& entry : diff.data.at("files").as_array()) {
        const std::string path(entry.at("filePath").as_string());
        statuses[fs::path(path).filename().string()] = std::string(entry.at("status").as_string());
        if (entry.at("status") == "modified" && fs::path(path).filename() == "old.txt") {
            const std::string text(entry.at("diff").as_string());
            EXPECT_NE(text.find("-two"), std::string::npos) << text;
            EXPECT_NE(text.find("+2"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(statuses["old.txt"], "modified") << diff.data;
    EXPECT_EQ(statuses["gone.txt"], "deleted") << diff.data;
    EXPECT_EQ(statuses["new.txt"], "modified") << diff.data;
    EXPECT_EQ(statuses["sse.txt"], "modified") << diff.data;
}

TEST(IdeCommandChangesE2E, ARunStatusQueryTheIdeNeverAnswersFailsAfterFiveSeconds) {
    IdeCommandDir dir;
    json::object commands{{"kesto.common.commands.tooling.checkRunCommandStatus", {{"$corvo_host", {{"reply", "stall"}}}}}};
    IdeCommandHost host(dir, {}, commands);
    const auto start = std::chrono::steady_clock::now();
    auto got = host.call("invoke_check_run_command_status_command", {{"command_id", "cmd-1"}});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.data.at("error").at("kind"), "IDECommandError") << got.data;
    EXPECT_EQ(got.data.at("error").at("name"), "RpcError") << got.data;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 19s);
}

TEST(IdeCommandChangesE2E, ReplyCodesBecomeTheirErrorKindsAndTexts) {
    struct Row {
        std::int64_t code;
        std::optional<std::string> message;
        const char* kind;
        const char* display;
    };
    const Row rows[] = {
        {4004, "x", "PathNotFoundError", "File does not exist."},
        {4011, "odd", "Unknown", "unknown error: odd"},
        {6003, std::nullopt, "AgentExtensionMCPRunError", "MCP tool invocation failed: unknown error"},
        {200005, "down", "StripeAPIRequestFailed", "Stripe API request failed: down"},
        {450000, "bad", "IntegrationError", "Integration error: bad, code: 450000"},
        {500000, "boom", "IntegrationSystemError", "Integration system error: boom, code: 500000"},
        {-1, "neg", "Unknown", "unknown error: neg"},
    };
    json::object commands;
    for (const auto& row : rows) {
        json::object reply{{"code", row.code}};
        if (row.message) reply["errorMessage"] = *row.message;
        commands["probe.code." + std::to_string(row.code)] = std::move(reply);
    }
    IdeCommandDir dir;
    IdeCommandHost host(dir, {}, commands);
    for (const auto& row : rows) {
        auto got = host.call("invoke_tool_command", {{"command", "probe.code." + std::to_string(row.code)}});
        EXPECT_EQ(got.data, json::value(json::object{{"error", {{"kind", row.kind}, {"display", row.display}}}})) << row.code;
    }
}
