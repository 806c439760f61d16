// The whole-file write of write_to_file: which change each mode records, that an existing file is
// never recorded as new, and that a failed IDE write rolls the recorded change back.
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"

#include "ide_command/ide_host.hpp"
#include "toolcall_test_support.hpp"

#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using namespace ide_test;
using Kind = ide_command::IdeCommandError::Kind;

class RunFiles final : public FileEditEnvironment {
public:
    std::map<std::string, std::string> files;
    std::map<std::string, Kind> unreadable;
    std::vector<std::string> written;
    bool fail_writes = false;
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cfs_path(chat::AgentContext,
                                                                                    std::string path) override {
        co_return path;
    }
    boost::asio::awaitable<std::expected<FileContentWithReal, ide_command::IdeCommandError>> read_file_text(
        chat::AgentContext, std::string path) override {
        if (auto bad = unreadable.find(path); bad != unreadable.end())
            co_return std::unexpected(ide_command::IdeCommandError::of(bad->second));
        auto it = files.find(path);
        if (it == files.end()) co_return std::unexpected(ide_command::IdeCommandError::of(Kind::PathNotFoundError));
        co_return FileContentWithReal{it->second, std::nullopt};
    }
    boost::asio::awaitable<std::expected<FileToolcallDataChange, ToolcallError>> collect_edit_file_linter_errors(
        ToolcallContext, FileToolcallDataChange change) override {
        if (fail_writes) co_return std::unexpected(ToolcallError::system("Create file " + change.file_path + " failed."));
        written.push_back(change.file_path);
        files[change.file_path] = change.new_content;
        co_return change;
    }
};

class RunSnapshots final : public snapshot::UnavailableAgentSnapshotService {
public:
    std::mutex mutex;
    std::vector<std::string> entries;  // "path action old -> new"
    std::vector<std::string> rolled_back;
    snapshot::AgentSnapshotResult<void> update_snapshot(chat::AgentContext, snapshot::UpdateSnapshotRequest r) override {
        std::lock_guard lock(mutex);
        for (const auto& f : r.snapshot_diff_data.file_infos)
            entries.push_back(f.file_path + " " + f.file_action + " " + f.current_content + " -> " + f.new_content);
        co_return std::expected<void, snapshot::AgentSnapshotError>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string, std::string, std::string,
                                                      std::string toolcall_id) override {
        std::lock_guard lock(mutex);
        rolled_back.push_back(std::move(toolcall_id));
        co_return;
    }
};

struct RunEnv {
    std::shared_ptr<RunFiles> files = std::make_shared<RunFiles>();
    std::shared_ptr<RunSnapshots> snapshots = std::make_shared<RunSnapshots>();
    std::shared_ptr<ToolcallServiceImpl> service = test::make_service(std::make_shared<UnavailableApplyOperations>(), snapshots);
    std::shared_ptr<WriteToFileStreamTool> tool =
        std::make_shared<WriteToFileStreamTool>(build_tool_definition(ToolName::write_to_file).value(), true);

    RunEnv() { set_file_edit_environment(files); }
    ~RunEnv() {
        EXPECT_TRUE(stream_writer_tasks().wait_idle(std::chrono::seconds(10)));
        set_file_edit_environment(nullptr);
    }

    std::shared_ptr<ToolcallContext> context(const std::string& session, std::string call_id, bool vond) {
        auto request = std::make_shared<chat::AgentContext>(context_of(session));
        request->is_vond_mode = vond;
        auto entity = std::make_shared<const ToolcallEntity>(
            new_toolcall_entity(call_id, "write_to_file", ToolcallStatus::running, "{}", "{}", "", ""));
        auto agent = std::make_shared<AgentInfo>();
        agent->chat_session_id = "chat-1";
        agent->message_id = "m1";
        return build_toolcall_context(entity, request, service, nullptr, agent, nullptr, nullptr, 0);
    }
};

TEST(WriteToFileRun, EachModeRecordsTheFileAsItWas) {
    struct Case {
        std::string args;
        std::string entry;   // the recorded snapshot entry, or "" for none
        std::string error;   // the call's error text, or "" for success
    } cases[] = {
        {R"({"file_path":"/w/new.txt","content":"n"})", "/w/new.txt added  -> n", ""},
        // A create over an existing file records it as modified with its text: a revert restores it.
        {R"({"file_path":"/w/old.txt","content":"n","rewrite":false})", "/w/old.txt modified before -> n", ""},
        {R"({"file_path":"/w/old.txt","content":"n","rewrite":true})", "/w/old.txt modified before -> n", ""},
        {R"({"file_path":"/w/none.txt","content":"n","rewrite":true})", "",
         "command error: Read file /w/none.txt failed, the err is: File does not exist."},
        // Only a missing file is new; another read failure stops the call before anything is recorded.
        {R"({"file_path":"/w/locked.txt","content":"n"})", "",
         "command error: Read file /w/locked.txt failed, the err is: Access denied. Edit operations are restricted to the "
         "working directory."},
        {R"({"content":"n"})", "", "invalid params: deserialize params error: missing field `file_path`"},
    };
    int n = 0;
    for (const auto& c : cases) {
        RunEnv env;
        env.files->files["/w/old.txt"] = "before";
        env.files->unreadable["/w/locked.txt"] = Kind::PathScopeExceedError;
        auto out = test::run(env.tool->call(env.context("none", "c" + std::to_string(++n), false), "", bj::parse(c.args)));
        EXPECT_EQ(out ? std::string() : out.error().display(), c.error) << c.args;
        std::lock_guard lock(env.snapshots->mutex);
        EXPECT_EQ(env.snapshots->entries, c.entry.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.entry})
            << c.args;
        if (!out) {
            EXPECT_TRUE(env.files->written.empty()) << c.args;
            continue;
        }
        auto data = out->at("data").as_object();
        EXPECT_EQ(data.at("changes").as_array().size(), 1u);
        EXPECT_EQ(env.files->files.at(std::string(bj::parse(c.args).at("file_path").as_string())), "n");
    }
}

TEST(WriteToFileRun, AFailedWriteRollsTheRecordedChangeBack) {
    {
        RunEnv env;
        env.files->fail_writes = true;
        auto out = test::run(env.tool->call(env.context("none", "c1", false), "", bj::parse(R"({"file_path":"/w/a","content":"x"})")));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), "system error: Create file /w/a failed.");
        EXPECT_EQ(env.snapshots->entries.size(), 1u);
        EXPECT_EQ(env.snapshots->rolled_back, std::vector<std::string>{"c1"});
    }
    {
        // The streamed create's last write goes to the IDE itself; here no IDE is connected.
        RunEnv env;
        auto out = test::run(env.tool->call(env.context("none", "c2", true), "",
                                            bj::parse(R"({"file_path":"/w/b","content":"x","rewrite":false})")));
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().display().starts_with("command error: Write file /w/b failed, the err is: ")) << out.error().display();
        EXPECT_EQ(env.snapshots->entries, std::vector<std::string>{"/w/b added  -> x"});
        EXPECT_EQ(env.snapshots->rolled_back, std::vector<std::string>{"c2"});
    }
}

TEST(WriteToFileRun, TheStreamedCreateSendsTheFinishedWrite) {
    RunEnv env;
    connect_session(911, "s911");
    auto ctx = env.context("s911", "c3", true);
    auto pending = start(env.tool->call(ctx, "", bj::parse(R"({"file_path":"/w/s.txt","content":"whole","rewrite":false})")));
    auto write = next_call(911);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->request.at("command_id"), "kesto.common.commands.tooling.writeSSEFile");
    auto args = bj::parse(std::string(write->request.at("args").at(0).as_string()));
    EXPECT_EQ(args.at("content"), "whole");
    EXPECT_EQ(args.at("signal"), "finished");
    answer(911, write->id, command_reply(R"({"code":0})"));
    auto diff = next_call(911);
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->request.at("command_id"), "kesto.common.commands.tooling.fileDiffCount");
    answer(911, diff->id, command_reply(R"({"code":0,"data":{"insertLineCount":1,"deleteLineCount":0}})"));
    auto out = pending.get();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->at("data").at("changes").at(0).at("diff_info").at("insert_line_count"), 1);
    EXPECT_TRUE(env.snapshots->rolled_back.empty());
}

TEST(WriteToFileRun, RecordsKeepNoFileTexts) {
    RunEnv env;
    auto params = test::run(env.tool->params_json(bj::parse(R"({"file_path":"/w/a","content":"long","rewrite":true,"x":1})")));
    EXPECT_EQ(params, bj::parse(R"({"file_path":"/w/a","content":"","rewrite":true})"));
    framework::tool::FileToolcallData data;
    FileToolcallDataChange change;
    change.file_path = "/w/a";
    change.old_content = "o";
    change.new_content = "n";
    data.changes.push_back(change);
    auto result = make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data));
    auto stored = test::run(env.tool->result_json(result));
    EXPECT_EQ(stored.at("data").at("changes").at(0).at("old_content"), "");
    EXPECT_EQ(stored.at("data").at("changes").at(0).at("new_content"), "");
    auto ctx = env.context("none", "c4", false);
    EXPECT_EQ(test::run(env.tool->format_result(ctx, bj::parse(R"({"file_path":"a.txt","content":"x"})"), result)),
              "<file_changes>`a.txt` is created in this toolcall.</file_changes>");
    EXPECT_EQ(test::run(env.tool->format_result(ctx, bj::parse(R"({"file_path":"a.txt","content":"x"})"),
                                                make_toolcall_result(ToolcallStatus::failed))),
              "");
}

}  // namespace
}  // namespace corvo::toolcall
