// The file and command tools against a real folder: every IDE command the library sends over its
// real IPC road is performed by corvo-host's workspace commands, so files, refusals, terminals and
// the recorded snapshot entries are the real ones.
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"
#include "domain/toolcall/tools/check_command_status.hpp"
#include "domain/toolcall/tools/binary_detection.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/delete_file.hpp"
#include "domain/toolcall/tools/edit_file_rename.hpp"
#include "domain/toolcall/tools/edit_file_update.hpp"
#include "domain/toolcall/tools/file_search.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/toolcall/tools/run_command.hpp"
#include "domain/toolcall/tools/search_by_regex.hpp"
#include "domain/workspace/ripgrep_runner.hpp"
#include "domain/toolcall/tools/view_files.hpp"
#include "domain/toolcall/tools/view_folder.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"

#include "domain/apply/apply_service_impl.hpp"

#include "ide_command/ide_host.hpp"
#include "support/model_service_fakes.hpp"
#include "toolcall_test_support.hpp"
#include "workspace_commands.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace ide_test;

// Stands in for the snapshot service and writes down what the tools record and roll back. It
// changes no files: a rollback is logged by its id, and the entries made earlier stay in the list.
class Snapshots final : public snapshot::UnavailableAgentSnapshotService {
public:
    // Guards the three lists below. A test that holds it while calling a tool would block
    // update_snapshot, so tests take it after their last call or in a scope of its own.
    std::mutex mutex;
    std::vector<std::string> entries;  // "path action old -> new"
    // Holds the toolcall ids given to rollback_snapshot_v2, in the order they came.
    std::vector<std::string> rolled_back;
    // Shows the order of recording and changing: a deleted file's name can be here only if it was
    // recorded while the file was still on disk.
    std::vector<std::string> present_when_recorded;  // the recorded paths that existed at that moment
    // The body has no co_await, so the lock is not held across a suspension.
    snapshot::AgentSnapshotResult<void> update_snapshot(chat::AgentContext, snapshot::UpdateSnapshotRequest r) override {
        std::lock_guard lock(mutex);
        for (const auto& f : r.snapshot_diff_data.file_infos)
            if (fs::exists(f.file_path)) present_when_recorded.push_back(fs::path(f.file_path).filename().string());
        // Keeps the bare file name, so expectations do not depend on the temporary folder.
        // Replacing old.txt gives "old.txt modified before\n -> after\n", and an added file has
        // nothing between the action and the arrow.
        for (const auto& f : r.snapshot_diff_data.file_infos)
            entries.push_back(fs::path(f.file_path).filename().string() + " " + f.file_action + " " + f.current_content +
                              " -> " + f.new_content);
        co_return std::expected<void, snapshot::AgentSnapshotError>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string, std::string, std::string,
                                                      std::string toolcall_id) override {
        std::lock_guard lock(mutex);
        rolled_back.push_back(std::move(toolcall_id));
        co_return;
    }
};

// Plays the IDE of one connection from the workspace until it ends.
class WorkspaceIde {
public:
    // The thread starts in the constructor's body, once the other members exist, and it captures
    // this, so the object has to stay where it was built.
    WorkspaceIde(std::int64_t conn, const fs::path& root) : conn_(conn), workspace_(root) {
        thread_ = std::thread([this] {
            while (!stop_) {
                // Waits at most 50 ms for a call, so the loop looks at stop_ again soon even when
                // no tool sends anything.
                auto call = next_call(conn_, 50ms);
                if (!call) continue;
                std::string id(call->request.at("command_id").as_string());
                bj::object args;
                // The arguments arrive as a list whose first element is a string of JSON. With any
                // other shape args stays empty and the command is still performed.
                if (const auto* list = call->request.at("args").if_array(); list && !list->empty() && list->front().is_string())
                    args = bj::parse(list->front().as_string()).as_object();
                auto reply = workspace_.perform(id, args);
                // A command the workspace does not perform still gets a reply, with code 1, so the
                // tool sees a failure instead of waiting for an answer.
                if (!reply) reply = bj::parse(R"({"code":1,"errorMessage":"not performed"})");
                answer(conn_, call->id, command_reply(bj::serialize(*reply)));
            }
        });
    }
    // The order matters: the thread uses workspace_, so it is joined before the commands still
    // running are stopped.
    ~WorkspaceIde() {
        stop_ = true;
        thread_.join();
        workspace_.stop_commands();
    }

private:
    std::int64_t conn_;
    corvo::host::WorkspaceCommands workspace_;
    // Atomic because the destructor sets it on the test's thread while the worker reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Gives each test a fresh folder "ws" with one file old.txt, a folder "outside" next to it, and a
// playing IDE on the session's connection. Tools get at these through context(), and the snapshot
// log shows what they recorded.
class WorkspaceTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folders.
        base_ = fs::temp_directory_path() / ("workspace-tools-" + std::to_string(::getpid()));
        fs::create_directories(base_ / "ws");
        fs::create_directories(base_ / "outside");
        // Canonical, because the temporary folder may itself be reached through a symlink, and the
        // tests compare full paths with those in the tools' texts.
        root_ = fs::canonical(base_ / "ws");
        // A link inside the workspace that leads out of it. By name, out/x.txt looks like a
        // workspace path; only resolving the link shows that it is not.
        fs::create_symlink(base_ / "outside", root_ / "out");
        std::ofstream(root_ / "old.txt") << "before\n";
        // The session is connected before the IDE thread starts to take calls from that
        // connection.
        connect_session(conn_, session_);
        ide_ = std::make_unique<WorkspaceIde>(conn_, root_);
        set_file_edit_environment(nullptr);
    }
    void TearDown() override {
        // The IDE goes first: its thread and any running commands must have ended before the
        // folder under them is removed.
        ide_.reset();
        fs::remove_all(base_);
    }

    // Reads service_ and model_ at the moment of the call. A test that swaps either one affects
    // the contexts built afterwards, not those it already has. The call_id given here is also the
    // id that shows up in rolled_back.
    std::shared_ptr<ToolcallContext> context(std::string call_id, std::string name) {
        auto request = std::make_shared<chat::AgentContext>(context_of(session_));
        request->workspace_folder = root_.string();
        request->workspace_folders = std::vector<std::string>{root_.string()};
        auto entity = std::make_shared<const ToolcallEntity>(
            new_toolcall_entity(call_id, std::move(name), ToolcallStatus::running, "{}", "{}", "", ""));
        auto agent = std::make_shared<AgentInfo>();
        agent->chat_session_id = "chat-1";
        agent->message_id = "m1";
        return build_toolcall_context(entity, request, service_, model_, agent, nullptr, nullptr, 0);
    }
    // A file that cannot be opened reads as an empty string, so where absence matters the tests
    // ask fs::exists instead.
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    const std::int64_t conn_ = 931;
    const std::string session_ = "s931";
    fs::path base_, root_;
    std::unique_ptr<WorkspaceIde> ide_;
    // Null unless a test or a derived fixture sets it, so the plain workspace tests run without a
    // model.
    std::shared_ptr<const model::CustomModel> model_;
    // Declared before service_, whose initializer passes it on; members are initialized in the
    // order of their declaration.
    std::shared_ptr<Snapshots> snapshots_ = std::make_shared<Snapshots>();
    std::shared_ptr<ToolcallServiceImpl> service_ = test::make_service(std::make_shared<UnavailableApplyOperations>(), snapshots_);
    WriteToFileStreamTool writer_{build_tool_definition(ToolName::write_to_file).value(), true};
};

TEST_F(WorkspaceTools, WriteToFileCreatesAndReplacesFilesAndRecordsThemFirst) {
    // The folder src does not exist yet, so the write has to create it along with the file.
    auto created = test::run(writer_.call(context("w1", "write_to_file"), "",
                                          bj::object{{"file_path", (root_ / "src" / "new.txt").string()}, {"content", "n\n"}}));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(read(root_ / "src" / "new.txt"), "n\n");
    EXPECT_EQ(created->at("data").at("changes").at(0).at("file_action"), "added");

    // The file exists, so the action becomes "modified"; with "rewrite" set to false the content
    // is still replaced as a whole.
    auto replaced = test::run(writer_.call(context("w2", "write_to_file"), "",
                                           bj::object{{"file_path", (root_ / "old.txt").string()}, {"content", "after\n"},
                                                      {"rewrite", false}}));
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_EQ(read(root_ / "old.txt"), "after\n");
    EXPECT_EQ(replaced->at("data").at("changes").at(0).at("file_action"), "modified");

    std::lock_guard lock(snapshots_->mutex);
    // The entry for old.txt holds the text "before\n", which is gone from the disk by now, so it
    // was read before the write.
    EXPECT_EQ(snapshots_->entries, (std::vector<std::string>{"new.txt added  -> n\n", "old.txt modified before\n -> after\n"}));
    EXPECT_TRUE(snapshots_->rolled_back.empty());
}

TEST_F(WorkspaceTools, WritesOutOfTheFolderAreRefusedAndRolledBack) {
    int n = 0;
    // Two ways out of the folder: ".." steps up by name, and the "out" link leads out on disk
    // though its name looks local.
    for (std::string path : {(root_ / ".." / "x.txt").string(), (root_ / "out" / "x.txt").string()}) {
        auto id = "w" + std::to_string(++n);
        auto out = test::run(writer_.call(context(id, "write_to_file"), "", bj::object{{"file_path", path}, {"content", "x"}}));
        ASSERT_FALSE(out) << path;
        EXPECT_NE(out.error().display().find("Access denied. Edit operations are restricted to the working directory."),
                  std::string::npos)
            << out.error().display();
        // Taken inside the loop body, so it is released before the next write could need it.
        std::lock_guard lock(snapshots_->mutex);
        EXPECT_EQ(snapshots_->rolled_back.size(), 0u) << "refused at the read: nothing recorded for " << path;
    }
    // These are the real places the two paths lead to: ws/../x.txt is x.txt in the base folder,
    // and ws/out/x.txt is x.txt in "outside".
    EXPECT_FALSE(fs::exists(base_ / "x.txt"));
    EXPECT_FALSE(fs::exists(base_ / "outside" / "x.txt"));
}

TEST_F(WorkspaceTools, CommandsRunInRealTerminalsAndAreFollowedAndStopped) {
    RunCommandTool run(build_tool_definition(ToolName::run_command).value());
    // Exit code 3 tells the command's own code apart from a plain success or a general failure.
    // The tool reports it in a successful call, not as an error.
    auto echoed = test::run(run.call(context("r1", "run_command"), "", bj::object{{"command", "echo hi; exit 3"}}), 30s);
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_EQ(echoed->at("data").at("status"), "Exited");
    EXPECT_EQ(echoed->at("data").at("exit_code"), 3);
    EXPECT_EQ(echoed->at("data").at("stdout"), "hi\n");

    // With "blocking" false the call returns while the command runs. The sleep is far longer than
    // the test, so an end seen later comes from the stop and not from the command finishing.
    auto left = test::run(run.call(context("r2", "run_command"), "",
                                   bj::object{{"command", "sleep 600"}, {"blocking", false}}), 30s);
    ASSERT_TRUE(left) << left.error().display();
    EXPECT_EQ(left->at("data").at("status"), "Running");
    // The id ties the calls together: the check and stop tools find the terminal by it, each from
    // a context of its own.
    const std::string command_id(left->at("data").at("command_id").as_string());
    const auto pid = static_cast<pid_t>(left->at("data").at("pid").to_number<std::int64_t>());

    CheckCommandStatusTool check(build_tool_definition(ToolName::check_command_status).value());
    auto running = test::run(check.call(context("r3", "check_command_status"), "", bj::object{{"command_id", command_id}}));
    ASSERT_TRUE(running) << running.error().display();
    EXPECT_EQ(running->at("data").at("status"), "Running");

    StopCommandTool stop(build_tool_definition(ToolName::stop_command).value());
    auto stopped = test::run(stop.call(context("r4", "stop_command"), "", bj::object{{"command_id", command_id}}));
    ASSERT_TRUE(stopped) << stopped.error().display();
    // The group goes with TERM; the check waits for it in the terminal's own time.
    auto ended = test::run(check.call(context("r5", "check_command_status"), "",
                                      bj::object{{"command_id", command_id}, {"wait_ms_before_check", 1000}}));
    ASSERT_TRUE(ended) << ended.error().display();
    EXPECT_EQ(ended->at("data").at("status"), "Exited");
    // Signal 0 sends nothing and merely asks whether the target exists. The negative pid addresses
    // the whole process group, so this also notices a child, such as the sleep, that outlived its
    // shell.
    EXPECT_NE(::kill(-pid, 0), 0);
}

TEST_F(WorkspaceTools, DeleteFileRecordsTextsFirstAndNeverRemovesAFolder) {
    fs::create_directories(root_ / "keep");
    std::ofstream(root_ / "gone.txt") << "a\nb\n";
    // Plain text under an image's name: the extension alone makes the tool treat it as binary.
    std::ofstream(root_ / "pic.png") << "not read";
    DeleteFileTool tool(build_tool_definition(ToolName::delete_file).value());
    auto ctx = context("d1", "delete_file");
    auto params = bj::object{{"file_paths", bj::array{(root_ / "gone.txt").string(), (root_ / "pic.png").string()}}};
    auto out = test::run(tool.call(ctx, "", params));
    ASSERT_TRUE(out) << out.error().display();
    // The status sits inside the returned value. A call can return a value and still report
    // "failed", as the refused deletion further down does.
    EXPECT_EQ(out->at("status"), "success") << bj::serialize(*out);
    EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
    EXPECT_FALSE(fs::exists(root_ / "pic.png"));
    const auto& changes = out->at("data").at("changes").as_array();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].at("old_content"), "a\nb\n");
    // The old text "a\nb\n" counts as two deleted lines; the final newline does not open a third.
    EXPECT_EQ(changes[0].at("diff_info").at("delete_line_count"), 2);
    EXPECT_EQ(changes[1].at("old_content"), "");  // a binary file is reported, never read
    {
        std::lock_guard lock(snapshots_->mutex);
        // The binary pic.png was deleted and reported but has no entry here, since its text was
        // not read. The lock has its own scope because more tool calls follow.
        EXPECT_EQ(snapshots_->entries, std::vector<std::string>{"gone.txt deleted a\nb\n -> "});
    }
    // The result passed in carries no data, so the paths in this text come from the parameters.
    EXPECT_EQ(test::run(tool.format_result(ctx, params, make_toolcall_result(ToolcallStatus::success))),
              "<file_changes>\nThese files is deleted in this toolcall:\n<deleted_files>\n" + (root_ / "gone.txt").string() +
                  "\n" + (root_ / "pic.png").string() + "\n</deleted_files>\n</file_changes>\n");
    // The stored form drops the changes, and with them the deleted texts.
    EXPECT_EQ(test::run(tool.result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, out->at("data"))))
                  .at("data")
                  .at("changes"),
              bj::array());

    // A folder and a missing path go to the IDE, which refuses them: nothing is recorded, the folder stays.
    auto refused = test::run(tool.call(context("d2", "delete_file"), "",
                                       bj::object{{"file_paths", bj::array{(root_ / "keep").string(), (root_ / "none").string()}}}));
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_EQ(refused->at("status"), "failed");
    EXPECT_EQ(refused->at("error_message"), "No permission to delete this file.");
    EXPECT_TRUE(refused->at("data").at("changes").as_array().empty());
    EXPECT_TRUE(fs::is_directory(root_ / "keep"));

    // With diffs allowed, a deletion in the workspace is offered as a diff whether its path is
    // absolute or relative to the workspace (and the workspace's file is the one recorded).
    service_->set_dynamic_config_fetch([](const chat::AgentContext&)
                                           -> boost::asio::awaitable<std::expected<dynamic_config::DynamicConfigData,
                                                                                   ide_command::IdeCommandInvokeError>> {
        dynamic_config::DynamicConfigData config;
        config.kesto_app.auto_accept.can_show_diff = true;
        co_return config;
    });
    // Pairs the path as the tool is given it with the file it must resolve to: "./sub/rel.txt" has
    // to reach sub/rel.txt in the workspace, not in the test's own working directory.
    struct Case {
        std::string named;
        fs::path file;
    };
    for (const Case& c : {Case{(root_ / "abs.txt").string(), root_ / "abs.txt"}, Case{"rel.txt", root_ / "rel.txt"},
                          Case{"./sub/rel.txt", root_ / "sub" / "rel.txt"}}) {
        fs::create_directories(c.file.parent_path());
        std::ofstream(c.file) << "r\n";
        // The single "r\n" in old_content proves which file was read, since a wrongly resolved
        // path would have found no such text.
        auto deleted = test::run(tool.call(context("d-" + c.named, "delete_file"), "",
                                           bj::object{{"file_paths", bj::array{bj::value(c.named)}}}));
        ASSERT_TRUE(deleted) << c.named << ": " << deleted.error().display();
        EXPECT_EQ(deleted->at("status"), "success") << c.named << ": " << bj::serialize(*deleted);
        EXPECT_FALSE(fs::exists(c.file)) << c.named;
        ASSERT_EQ(deleted->at("data").at("changes").as_array().size(), 1u) << c.named;
        EXPECT_EQ(deleted->at("data").at("changes").at(0).at("old_content"), "r\n") << c.named;
        EXPECT_EQ(deleted->at("data").at("can_show_diff"), true) << c.named;
        // Does nothing when the tool has deleted the file; fs::remove on a missing path is not an
        // error.
        fs::remove(c.file);
    }
}

TEST_F(WorkspaceTools, RenameMovesTheFileOrRollsItsEntryBack) {
    EditFileRenameTool tool(build_tool_definition(ToolName::edit_file_rename).value());
    std::ofstream(root_ / "a.txt") << "text\n";
    auto ctx = context("n1", "edit_file_rename");
    // The target's folder "sub" does not exist yet, so the rename has to make it.
    auto params = bj::object{{"file_path", (root_ / "a.txt").string()}, {"rename_file_path", (root_ / "sub" / "b.txt").string()}};
    auto moved = test::run(tool.call(ctx, "", params));
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_FALSE(fs::exists(root_ / "a.txt"));
    EXPECT_EQ(read(root_ / "sub" / "b.txt"), "text\n");
    // As with deletion, the text is made from the parameters, the result here having no data.
    EXPECT_EQ(test::run(tool.format_result(ctx, params, make_toolcall_result(ToolcallStatus::success))),
              "<file_changes>`" + (root_ / "a.txt").string() + "` is rename to `" + (root_ / "sub" / "b.txt").string() +
                  "` in this toolcall.</file_changes>");
    // The stored change loses the file's text but keeps the new path.
    auto stored = test::run(tool.result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, moved->at("data"))));
    EXPECT_EQ(stored.at("data").at("changes").at(0).at("old_content"), "");
    EXPECT_EQ(stored.at("data").at("changes").at(0).at("rename_file_path"), bj::value((root_ / "sub" / "b.txt").string()));

    // Onto an existing name: the IDE refuses, the recorded entry is rolled back, both files stay.
    auto onto = test::run(tool.call(context("n2", "edit_file_rename"), "",
                                    bj::object{{"file_path", (root_ / "sub" / "b.txt").string()},
                                               {"rename_file_path", (root_ / "old.txt").string()}}));
    // A refused rename is an error of the call, unlike a refused deletion, which returns a value
    // with status "failed".
    ASSERT_FALSE(onto);
    EXPECT_EQ(onto.error().display(), "command error: Rename file " + (root_ / "sub" / "b.txt").string() + " to " +
                                          (root_ / "old.txt").string() + " failed, the err is: The renamed path already exists.");
    EXPECT_EQ(read(root_ / "sub" / "b.txt"), "text\n");
    EXPECT_EQ(read(root_ / "old.txt"), "before\n");
    std::lock_guard lock(snapshots_->mutex);
    // The first rename succeeded and is absent here; only the second call's id was rolled back.
    EXPECT_EQ(snapshots_->rolled_back, std::vector<std::string>{"n2"});
    // Each rename is recorded as the old path deleted and the new one added.
    EXPECT_EQ(snapshots_->entries, (std::vector<std::string>{"a.txt deleted text\n -> ", "b.txt added  -> text\n",
                                                            "b.txt deleted text\n -> ", "old.txt added  -> text\n"}));
}

TEST_F(WorkspaceTools, FileSearchListsMatchesNewestFirstRelativeToTheFolder) {
    fs::create_directories(root_ / "src");
    std::ofstream(root_ / "src" / "a.ts") << "1\n2\n";
    std::ofstream(root_ / "b.ts") << "x";
    // Makes the order certain: written moments apart, the two files might carry the same time. Set
    // two hours back, a.ts has to come after b.ts.
    fs::last_write_time(root_ / "src" / "a.ts", fs::file_time_type::clock::now() - std::chrono::hours(2));
    FileSearchTool tool(build_tool_definition(ToolName::file_search).value());
    auto ctx = context("f1", "file_search");
    auto params = bj::object{{"file_pattern", "*.ts"}, {"dir_path", root_.string()}};
    auto out = test::run(tool.call(ctx, "", params));
    ASSERT_TRUE(out) << out.error().display();
    const auto& files = out->at("data").at("files").as_array();
    ASSERT_EQ(files.size(), 2u) << bj::serialize(*out);
    EXPECT_EQ(files[0].at("relativePath"), "b.ts");
    EXPECT_EQ(files[1].at("relativePath"), "src/a.ts");
    EXPECT_EQ(files[1].at("lineCount"), 2);
    auto text = test::run(tool.format_result(ctx, params, make_toolcall_result(ToolcallStatus::success, std::nullopt, out->at("data"))));
    // The one-byte file "x" has no newline and still counts as one line. The text after the dash
    // is a time that varies, so only the beginning is compared.
    EXPECT_TRUE(text.starts_with("\n<dir_path>" + root_.string() + "</dir_path>\n<search_results>\n[file] b.ts (1 B, 1 lines) - "))
        << text;
    EXPECT_NE(text.find("\n[file] src/a.ts (4 B, 2 lines) - "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("</search_results>\n\nThe path in <search_results> is relative to the <dir_path>.\n")) << text;

    // The IDE's refusal of a folder out of the workspace is the result's failure, not an error of the call.
    auto outside = test::run(tool.call(ctx, "", bj::object{{"file_pattern", "*"}, {"dir_path", (base_ / "outside").string()}}));
    ASSERT_TRUE(outside) << outside.error().display();
    EXPECT_EQ(outside->at("status"), "failed");
    EXPECT_EQ(outside->at("error_message"), "Access denied. Edit operations are restricted to the working directory.");
    EXPECT_TRUE(outside->at("data").at("files").as_array().empty());
}

TEST(FileSearchLine, SizesLinesAndTimes) {
    // Sizes step by 1024: 512 stays in bytes, 2048 becomes 2.0 KB and 3145728, which is 3 * 1024 *
    // 1024, becomes 3.0 MB. Times are milliseconds since the epoch and are cut to the minute. The
    // value -1500 lies one and a half seconds before it, so it must round down into the previous
    // minute and not toward zero. An unknown line count shows as "?".
    struct Case {
        FileSearchFile file;
        std::string line;
    } cases[] = {
        {{"/w/a.bin", "a.bin", 512, 0, 3}, "[file] a.bin (512 B, 3 lines) - 1970-01-01 00:00"},
        {{"/w/b.bin", "b.bin", 2048, -1500, std::nullopt}, "[file] b.bin (2.0 KB, ? lines) - 1969-12-31 23:59"},
        {{"/w/c.MD", "c.MD", 3145728, 1700000000000, std::nullopt}, "[file] c.MD (3.0 MB, ? lines) - 2023-11-14 22:13"},
        {{"/nowhere/d.md", "d.md", 100, 0, std::nullopt}, "[file] d.md (100 B, ? lines) - 1970-01-01 00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_search_line(c.file, true), c.line);
    // The flag picks the path that is shown: true gives the relative one, false the full one.
    EXPECT_EQ(file_search_line(cases[0].file, false), "[file] /w/a.bin (512 B, 3 lines) - 1970-01-01 00:00");
}

TEST(BinaryDetection, ExtensionsThenAZeroByteInTheWindow) {
    auto dir = fs::temp_directory_path() / ("binary-detection-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Writes the file and returns its path, so a table row can create its own file in place.
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    std::string late_zero(600000, 'a');
    // Just past the window that is looked at, so this file must count as text. The string has to
    // stay longer than binary_sniff_bytes + 10 for the index to be valid.
    late_zero[binary_sniff_bytes + 10] = '\0';
    std::string early_zero = "ab";
    // Appended as a character, because building the string from a literal such as "ab\0" would
    // stop at the zero byte.
    early_zero += '\0';
    // A FIFO with no writer: a plain open for reading would block and hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool binary;
    } cases[] = {
        {(dir / "photo.PNG").string(), true},  // by its extension alone, missing or not
        {write("late.txt", late_zero), false},
        {write("early", early_zero), true},
        {write("empty", ""), false},
        {write("plain", "text\n"), false},
        {(dir / "..").string(), false},
        {(dir / "fifo").string(), false},  // not opened for a read that would wait for a writer
    };
    for (const auto& c : cases) EXPECT_EQ(is_binary_file(c.path), c.binary) << c.path;
    // The async form is asked about the file with the early zero, where a wrong default of "text"
    // would show.
    EXPECT_TRUE(test::run(is_binary_file_async((dir / "early").string())));
    fs::remove_all(dir);
}

TEST_F(WorkspaceTools, ApplyPatchAppliesEachSectionOnItsOwnAndRecordsBeforeChanging) {
    std::ofstream(root_ / "edit.txt") << "a\nb\nc\n";
    std::ofstream(root_ / "gone.txt") << "bye\n";
    std::ofstream(root_ / "keep.txt") << "kept\n";
    ApplyPatchTool tool(build_tool_definition(ToolName::apply_patch).value());
    // Eight sections, numbered from 0 in the order written. Sections 0 to 3 apply. Section 4 looks
    // for a line that edit.txt lacks, 5 steps out by "..", 6 goes out through the link, and 7 is
    // skipped by its index in the call. Sections 2 and 4 name the same file, so a failed update
    // must leave the earlier one in place.
    const std::string patch =
        "*** Begin Patch\n"
        "*** Add File: src/new.txt\n+fresh\n"
        "*** Add File: old.txt\n+over\n"
        "*** Update File: edit.txt\n a\n-b\n+B\n"
        "*** Delete File: gone.txt\n"
        "*** Update File: edit.txt\n-nowhere\n+x\n"
        "*** Add File: ../escape.txt\n+x\n"
        "*** Add File: out/link.txt\n+x\n"
        "*** Delete File: keep.txt\n"
        "*** End Patch";
    auto out = test::run(tool.call(context("p1", "apply_patch"), "",
                                   bj::object{{"patch", patch}, {"_skip_indices", bj::array{7}}}));
    ASSERT_TRUE(out) << out.error().display();
    // Some sections failed and others went through, so the call as a whole is neither a success
    // nor a failure.
    EXPECT_EQ(out->at("status"), "partial_success") << bj::serialize(*out);
    EXPECT_EQ(read(root_ / "src" / "new.txt"), "fresh\n");
    EXPECT_EQ(read(root_ / "old.txt"), "over\n");
    // Section 2 turned b into B, and the failed section 4 has not touched the result.
    EXPECT_EQ(read(root_ / "edit.txt"), "a\nB\nc\n");
    EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
    EXPECT_EQ(read(root_ / "keep.txt"), "kept\n");
    EXPECT_FALSE(fs::exists(base_ / "escape.txt"));
    EXPECT_FALSE(fs::exists(base_ / "outside" / "link.txt"));

    const auto& entries = out->at("data").at("changes").as_array();
    ASSERT_EQ(entries.size(), 8u);
    // The order is that of the patch. The skipped section 7 counts as "Success" and is told apart
    // by its message alone.
    const std::string statuses[] = {"Success", "Success", "Success", "Success", "Failed", "Failed", "Failed", "Success"};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(entries[i].at("status").as_string(), statuses[i]) << i;
    EXPECT_EQ(entries[0].at("change").at("file_action"), "added");
    // Adding a file that already exists replaces it, so the action is "modified" and the old text
    // is recorded.
    EXPECT_EQ(entries[1].at("change").at("file_action"), "modified");
    EXPECT_NE(std::string(entries[4].at("error_message").as_string()).find("Failed to find expected lines"),
              std::string::npos);
    EXPECT_NE(std::string(entries[5].at("error_message").as_string()).find("outside the workspace"), std::string::npos);
    EXPECT_EQ(entries[7].at("error_message"), "Skipped by user");

    std::lock_guard lock(snapshots_->mutex);
    // Sections 4, 5 and 7 left no entry: they ended before recording. Section 6 did, because its
    // path looks local by name and is refused only when the write is tried.
    EXPECT_EQ(snapshots_->entries,
              (std::vector<std::string>{"new.txt added  -> fresh\n", "old.txt modified before\n -> over\n",
                                        "edit.txt modified a\nb\nc\n -> a\nB\nc\n", "gone.txt deleted bye\n -> ",
                                        "link.txt added  -> x\n"}));
    // The deleted file's text was taken while it was still there; the refused write was undone.
    EXPECT_NE(std::find(snapshots_->present_when_recorded.begin(), snapshots_->present_when_recorded.end(), "gone.txt"),
              snapshots_->present_when_recorded.end());
    // The id is the call's id, a dash and the section's index: call "p1", section 6. Each section
    // can thus be undone without touching the others.
    EXPECT_EQ(snapshots_->rolled_back, (std::vector<std::string>{"p1-6"}));
}

TEST_F(WorkspaceTools, ApplyPatchThatChangesNothingFailsWithItsTexts) {
    ApplyPatchTool tool(build_tool_definition(ToolName::apply_patch).value());
    // The patch comes under "input" here and under "patch" elsewhere; the tool reads both. A patch
    // it cannot parse gives a failed result, not an error of the call.
    auto malformed = test::run(tool.call(context("p2", "apply_patch"), "", bj::object{{"input", "*** Add File: x"}}));
    ASSERT_TRUE(malformed) << malformed.error().display();
    EXPECT_EQ(malformed->at("status"), "failed");
    EXPECT_EQ(malformed->at("error_message"),
              "invalid params: Patch format error: The first line of the patch must be '*** Begin Patch'");

    auto missing = test::run(tool.call(context("p3", "apply_patch"), "",
                                       bj::object{{"patch", "*** Begin Patch\n*** Delete File: none.txt\n*** End Patch"}}));
    ASSERT_TRUE(missing) << missing.error().display();
    EXPECT_EQ(missing->at("status"), "failed");
    // The patch names none.txt, but the message carries the full path, so the name was resolved
    // against the workspace folder.
    EXPECT_NE(std::string(missing->at("error_message").as_string()).find("Read file " + (root_ / "none.txt").string() +
                                                                         " failed: "),
              std::string::npos);
    std::lock_guard lock(snapshots_->mutex);
    // Neither call recorded anything, so there is nothing to roll back.
    EXPECT_TRUE(snapshots_->entries.empty());
}

// A model that answers each repair request with the next scripted SEARCH/REPLACE blocks.
class RepairingModel final : public corvo::testing::UnusedModelService {
public:
    std::mutex mutex;
    // One element per request to the model, taken from the front; each is a list of old and new
    // texts.
    std::deque<std::vector<std::pair<std::string, std::string>>> repairs;
    // Lets a test tell an edit that matched by itself, with 0 calls, from one that needed a
    // repair.
    int calls = 0;
    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel,
                                                              model::LlmRawChatArgs) override {
        std::lock_guard lock(mutex);
        ++calls;
        bj::array result;
        // With the script used up the reply still has its usual form, with an empty "result" list.
        if (!repairs.empty()) {
            for (auto& [o, n] : repairs.front()) result.push_back(bj::object{{"old_str", o}, {"new_str", n}});
            repairs.pop_front();
        }
        // The blocks travel as a fenced JSON object with one "result" array, and the whole text
        // comes as a single output event followed by the end event.
        std::string text = "```json\n" + bj::serialize(bj::object{{"result", result}}) + "\n```";
        std::deque<adapter::LLMStreamItem> items{adapter::LLMStreamEvent{adapter::OutputEvent{std::move(text), {}, {}}},
                                                 adapter::LLMStreamEvent{adapter::DoneEvent{"stop"}}};
        co_return std::make_unique<corvo::testing::ScriptedStream>(std::move(items));
    }
};

// Accepts each record without keeping it and finds none, so no edit in these tests can rest on the
// record of an earlier one.
class NoFastApplyRecords final : public apply::FastApplyRecordRepository {
public:
    boost::asio::awaitable<std::expected<void, apply::ApplyError>> create(apply::FastApplyRecord) override {
        co_return std::expected<void, apply::ApplyError>{};
    }
    boost::asio::awaitable<std::expected<std::optional<apply::FastApplyRecord>, apply::ApplyError>> find_by_source(
        apply::FastApplySourceType, std::string) override {
        co_return std::nullopt;
    }
};

// Adds a working apply service to the workspace, with the scripted model behind it, for the edits
// that may need a text search or a repair.
class WorkspaceEdits : public WorkspaceTools {
protected:
    void SetUp() override {
        // Must come first: it creates root_, which the lines below write into.
        WorkspaceTools::SetUp();
        apply::ApplyServiceOptions options;
        options.fix_edit_file_size_limit = [](chat::AgentContext) -> boost::asio::awaitable<std::uint64_t> {
            co_return 50000;
        };
        auto service = std::make_shared<apply::ApplyServiceImpl>(models_, std::make_shared<NoFastApplyRecords>(),
                                                                 nullptr, std::move(options));
        // Replaces the base fixture's service, whose apply operations are unavailable. The same
        // snapshots_ object goes in, so the log keeps working, and contexts built from here on use
        // the new service.
        service_ = test::make_service(std::make_shared<apply::ToolcallApplyOperations>(service), snapshots_);
        // The edits need a model to be present; its settings are left at their defaults.
        model_ = std::make_shared<model::CustomModel>();
        std::ofstream(root_ / "lib.rs") << "fn a() {}\nfn b() {}\n";
    }
    std::shared_ptr<RepairingModel> models_ = std::make_shared<RepairingModel>();
    EditFileUpdateTool tool_{build_tool_definition(ToolName::edit_file_update).value()};
};

TEST_F(WorkspaceEdits, ApplyPatchFallsBackToTheTextSearchUnlessTheModelTurnsItOff) {
    const std::string original = "fn compute_total(items: &[u32]) -> u32 {\n    items.iter().sum()\n}\n";
    std::ofstream(root_ / "sum.rs") << original;
    ApplyPatchTool tool(build_tool_definition(ToolName::apply_patch).value());
    // The context line carries a typo, so no line pass finds the chunk.
    const std::string patch =
        "*** Begin Patch\n*** Update File: sum.rs\n fn compute_totl(items: &[u32]) -> u32 {\n"
        "-    items.iter().sum()\n+    items.iter().copied().sum()\n }\n*** End Patch";

    auto model = std::make_shared<model::CustomModel>();
    // The only setting changed from the defaults, so the different outcomes of the two calls come
    // from it.
    model->extra_config.emplace().enable_edit_tool_fuzzy_match = false;
    // Set before context() is called, since that is when the model is read.
    model_ = model;
    auto off = test::run(tool.call(context("f1", "apply_patch"), "", bj::object{{"patch", patch}}));
    ASSERT_TRUE(off) << off.error().display();
    EXPECT_EQ(off->at("status"), "failed") << bj::serialize(*off);
    // The failed call must leave the file exactly as it was, which also makes the second call
    // start from the same text.
    EXPECT_EQ(read(root_ / "sum.rs"), original);

    // A model with no extra settings leaves the fallback on.
    model_ = std::make_shared<model::CustomModel>();
    auto on = test::run(tool.call(context("f2", "apply_patch"), "", bj::object{{"patch", patch}}));
    ASSERT_TRUE(on) << on.error().display();
    EXPECT_EQ(on->at("status"), "success") << bj::serialize(*on);
    // The file's own context line stays; only the changed line is replaced.
    EXPECT_EQ(read(root_ / "sum.rs"), "fn compute_total(items: &[u32]) -> u32 {\n    items.iter().copied().sum()\n}\n");
}

TEST_F(WorkspaceEdits, EditFileUpdateAppliesBlocksInOrderAndRepairsStaleOnes) {
    const std::string path = (root_ / "lib.rs").string();
    // Turns pairs of old and new text into the parameter's list of objects, keeping their order.
    auto blocks = [](std::vector<std::pair<std::string, std::string>> list) {
        bj::array out;
        for (auto& [o, n] : list) out.push_back(bj::object{{"old_str", o}, {"new_str", n}});
        return out;
    };
    // The second block's old text, "fn x() {}\nfn b", exists only after the first block has
    // renamed a to x, so this passes only if each block sees the result of the one before it.
    auto exact = test::run(tool_.call(context("e1", "edit_file_update"), "rename",
                                      bj::object{{"file_path", path},
                                                 {"replace_blocks", blocks({{"fn a() {}", "fn x() {}"},
                                                                            {"fn x() {}\nfn b", "fn x() {}\nfn y"}})}}));
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(read(root_ / "lib.rs"), "fn x() {}\nfn y() {}\n");
    // Both blocks were found as written, so the model was not asked.
    EXPECT_EQ(models_->calls, 0);

    // The file moved on since the model read it: the apply service has the block repaired.
    models_->repairs = {{{"fn y() {}", "fn z() {}"}}};
    // The file now says y where the block expects b. The model's scripted answer replaces the old
    // text with "fn y() {}", which can be found.
    auto repaired = test::run(tool_.call(context("e2", "edit_file_update"), "rename",
                                         bj::object{{"file_path", path}, {"replace_blocks", blocks({{"fn b() {}", "fn z() {}"}})}}));
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_EQ(read(root_ / "lib.rs"), "fn x() {}\nfn z() {}\n");
    EXPECT_EQ(models_->calls, 1);

    // A repair that still misses leaves the file alone and points the model at a fresh read.
    models_->repairs = {{{"nowhere", "x"}}};
    // The scripted repair looks for "nowhere", which the file does not contain either, so the edit
    // ends in an error of the call.
    auto stale = test::run(tool_.call(context("e3", "edit_file_update"), "rename",
                                      bj::object{{"file_path", path}, {"replace_blocks", blocks({{"fn q() {}", "x"}})}}));
    ASSERT_FALSE(stale);
    EXPECT_NE(stale.error().display().find("Your version of the file(`" + path +
                                           "`) may be outdated. Please use the 'View' tool to retrieve the latest file content."),
              std::string::npos)
        << stale.error().display();
    EXPECT_EQ(read(root_ / "lib.rs"), "fn x() {}\nfn z() {}\n");

    std::lock_guard lock(snapshots_->mutex);
    // Two entries for three calls: the stale edit failed before anything was recorded. The second
    // entry's old text is the first one's new text.
    EXPECT_EQ(snapshots_->entries, (std::vector<std::string>{"lib.rs modified fn a() {}\nfn b() {}\n -> fn x() {}\nfn y() {}\n",
                                                             "lib.rs modified fn x() {}\nfn y() {}\n -> fn x() {}\nfn z() {}\n"}));
}

TEST_F(WorkspaceEdits, EditFileUpdateKeepsNoTextsInItsStoredRecords) {
    // The path is kept and the list of blocks emptied, so the edited texts do not reach the stored
    // parameters.
    auto params = test::run(tool_.params_json(bj::parse(
        R"({"file_path":"/a","replace_blocks":[{"old_str":"secret","new_str":"x"}]})")));
    EXPECT_EQ(params, bj::parse(R"({"file_path":"/a","replace_blocks":[]})"));
    // A value that is not an object at all still gives a record of the same shape, with an empty
    // path and no blocks.
    EXPECT_EQ(test::run(tool_.params_json(bj::parse("7"))), bj::parse(R"({"file_path":"","replace_blocks":[]})"));
    auto done = test::run(tool_.call(context("e4", "edit_file_update"), "",
                                     bj::object{{"file_path", (root_ / "lib.rs").string()},
                                                {"replace_blocks", bj::parse(R"([{"old_str":"fn a","new_str":"fn w"}])")}}));
    ASSERT_TRUE(done) << done.error().display();
    auto result = json::from_value<ToolcallResult>(*done);
    ASSERT_TRUE(result);
    // The stored result blanks the old and new contents but keeps the action, so the record still
    // says what happened to the file.
    auto stored = test::run(tool_.result_json(*result));
    const auto& change = stored.at("data").at("changes").at(0);
    EXPECT_EQ(change.at("old_content"), "");
    EXPECT_EQ(change.at("new_content"), "");
    EXPECT_EQ(change.at("file_action"), "modified");
}

TEST_F(WorkspaceTools, ViewFilesShowsWindowsAndListsFailures) {
    // Ends of line are CR LF here. The contents expected below have a bare "\n" between the lines,
    // so the carriage returns must be dropped.
    std::ofstream(root_ / "crlf.txt") << "a\r\nb\r\nc\r\n";
    std::ofstream(root_ / "empty.txt");
    auto path = [&](const char* name) { return (root_ / name).string(); };
    ViewFilesTool tool(build_tool_definition(ToolName::view_files).value());
    // Six requests for one call: an end past the file, the older start_line and end_line names, a
    // window into an empty file, a start after the end, a missing end and a missing file. The
    // first three are shown and the other three are listed as failures, so one bad request does
    // not spoil the rest.
    bj::array files{
        bj::object{{"file_path", path("crlf.txt")}, {"start_line_one_indexed", 2}, {"end_line_one_indexed_inclusive", 9}},
        bj::object{{"file_path", path("crlf.txt")}, {"start_line", 0}, {"end_line", 1}},
        bj::object{{"file_path", path("empty.txt")}, {"start_line_one_indexed", 5}, {"end_line_one_indexed", 7}},
        bj::object{{"file_path", path("crlf.txt")}, {"start_line_one_indexed", 3}, {"end_line_one_indexed_inclusive", 2}},
        bj::object{{"file_path", path("crlf.txt")}, {"start_line_one_indexed", 1}},
        bj::object{{"file_path", path("none.txt")}, {"read_entire_file", true}},
    };
    auto out = test::run(tool.call(context("v1", "view_files"), "", bj::object{{"files", files}}));
    ASSERT_TRUE(out) << out.error().display();
    auto result = json::from_value<ToolcallResult>(*out);
    ASSERT_TRUE(result);
    auto data = json::from_value<ViewFilesResult>(result->data);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->contents.size(), 3u);
    EXPECT_EQ(data->contents[0], (ViewFileResult{path("crlf.txt"), "b\nc", 3, 2, 3, false, ""}));
    EXPECT_EQ(data->contents[1], (ViewFileResult{path("crlf.txt"), "a", 3, 1, 1, false, ""}));
    // An empty file has 0 lines, and the window 5 to 7 is reported as 1 to 1 with no content.
    EXPECT_EQ(data->contents[2], (ViewFileResult{path("empty.txt"), "", 0, 1, 1, false, ""}));
    ASSERT_EQ(data->failures.size(), 3u);
    EXPECT_EQ(data->failures[0].error_message,
              "invalid params: Invalid range: start (3) > end (2). Start position must be <= end position");
    EXPECT_EQ(data->failures[1].error_message,
              "invalid params: Invalid or missing end position. Please provide a valid positive end line number");
    // rfind with position 0 can match only at the start, so this checks the prefix; what follows
    // it comes from the system or the IDE.
    EXPECT_EQ(data->failures[2].error_message.rfind("command error: ", 0), 0u) << data->failures[2].error_message;

    const std::string text = test::run(tool.format_result(context("v1", "view_files"), bj::object{{"files", files}}, *result));
    EXPECT_NE(text.find("\nContents of " + path("crlf.txt") + ", from line 2-3 (total 3 lines)\n```\nb\nc\n```\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(path("crlf.txt") + ":3-2\nError: invalid params: Invalid range"), std::string::npos) << text;
    // Line numbers that were not given show as -1, hence the odd-looking ":-1--1".
    EXPECT_NE(text.find(path("none.txt") + ":-1--1 (read_entire_file=true)\nError: command error: "), std::string::npos)
        << text;
    // The stored record keeps nothing of the files' contents or the failures.
    EXPECT_EQ(test::run(tool.result_json(*result)).at("data"), bj::object());
}

TEST_F(WorkspaceTools, ViewFilesWidensSmallWindowsAndKeepsToTheByteBudget) {
    {
        // The streams live in a block of their own so that they are closed, and their text is on
        // disk, before the tool reads the files.
        std::ofstream big(root_ / "big.txt");
        for (int i = 1; i <= 1000; ++i) big << "line " << i << "\n";
        std::ofstream small(root_ / "small.txt");
        for (int i = 1; i <= 150; ++i) small << "s" << i << "\n";
        std::ofstream wide(root_ / "wide.txt");
        // Each line takes 100 bytes with its newline, which makes the limits below easy to work
        // out.
        for (int i = 1; i <= 10; ++i) wide << std::string(99, 'w') << "\n";
    }
    // Calls the reading function directly, without the tool around it. The context and settings
    // are made anew each time, so a change to the model's settings counts from the next call.
    auto view = [&](const char* name, int from, int to) {
        ViewFileParams p;
        p.file_path = (root_ / name).string();
        p.start_line_one_indexed = from;
        p.end_line_one_indexed_inclusive = to;
        auto context_ = context("v2", "view_files");
        return test::run(view_single_file(p, *context_, view_file_settings(*context_)));
    };
    // Kept as a pointer to a non-const model. model_ shares the object as const, so the test can
    // go on changing settings through this one.
    auto extra = std::make_shared<model::CustomModel>();
    extra->extra_config.emplace();
    extra->extra_config->v2_view_file_auto_expand = true;
    extra->extra_config->v2_view_file_max_char_size = 350;
    extra->extra_config->v2_view_file_truncated_and_hint = "truncated_and_hint";
    model_ = extra;
    auto widened = view("big.txt", 300, 310);
    ASSERT_TRUE(widened) << widened.error().display();
    // The budget of 350 bytes stops the widening at the line that would pass it.
    EXPECT_EQ(widened->start_line_one_indexed, 300);
    EXPECT_LT(widened->content.size(), 350u);
    EXPECT_EQ(widened->content.substr(0, 9), "line 300\n");

    extra->extra_config->v2_view_file_max_char_size = 20000;
    auto wider = view("big.txt", 300, 310);
    ASSERT_TRUE(wider);
    // With room enough, the 11 lines asked for grow downward to 200: 300 to 499. The start stays
    // where it was.
    EXPECT_EQ(std::make_pair(wider->start_line_one_indexed, wider->end_line_one_indexed_inclusive), std::make_pair(300, 499));
    auto whole = view("small.txt", 40, 41);
    ASSERT_TRUE(whole);
    // The file has 150 lines, fewer than that window of 200, so it is shown whole and here the
    // start moves as well, from 40 to 1.
    EXPECT_EQ(std::make_pair(whole->start_line_one_indexed, whole->end_line_one_indexed_inclusive), std::make_pair(1, 150));

    extra->extra_config->v2_view_file_auto_expand = false;
    extra->extra_config->v2_view_file_max_char_size = 250;
    auto cut = view("wide.txt", 1, 10);
    ASSERT_TRUE(cut) << cut.error().display();
    EXPECT_TRUE(cut->truncated);
    // Two lines make 200 bytes and a third would pass 250. The cut falls between lines, so no
    // partial line is shown.
    EXPECT_EQ(cut->end_line_one_indexed_inclusive, 2);
    EXPECT_NE(render_view_file(*cut).find("[TRUNCATED - content truncated at line 2 due to size limit]"), std::string::npos);

    // Without the hint setting, content that is too large is refused instead of cut.
    extra->extra_config->v2_view_file_truncated_and_hint.reset();
    auto refused = view("wide.txt", 1, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "file size exceeded: Failed to read file: selected content size (999 bytes) exceeds the limit of 250 bytes.");
}

TEST_F(WorkspaceTools, SearchByRegexSearchesTheFolderOrOneFileThroughTheIde) {
    fs::create_directories(root_ / "src");
    std::ofstream(root_ / "src" / "a.rs") << "fn foo() {}\nfn bar() {}\nlet fooo = 1;\n";
    std::ofstream(root_ / "b.txt") << "nothing\nfoo here\n";
    // Lies beyond the "out" link. The search of the whole workspace must not report it, so the
    // link may not be followed.
    std::ofstream(base_ / "outside" / "c.txt") << "foo outside\n";
    SearchByRegexTool tool(build_tool_definition(ToolName::search_by_regex).value());
    // Reduces a result to line numbers by file name, in a map, so the order in which the files are
    // reported does not matter.
    auto lines_of = [](const bj::value& out) {
        std::map<std::string, std::vector<std::uint64_t>> found;
        for (const auto& f : out.at("data").at("results").as_array())
            for (const auto& l : f.at("lines").as_array())
                found[fs::path(std::string(f.at("file_path").as_string())).filename().string()].push_back(
                    l.at("line_number").to_number<std::uint64_t>());
        return found;
    };
    auto all = test::run(tool.call(context("s1", "search_by_regex"), "", bj::object{{"query", "fo+\\b"}}), 30s);
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(lines_of(*all), (std::map<std::string, std::vector<std::uint64_t>>{{"a.rs", {1, 3}}, {"b.txt", {2}}}));

    // The same parameter takes a file as well as a folder; b.txt and the other folders are then
    // left out.
    auto one = test::run(tool.call(context("s2", "search_by_regex"), "",
                                   bj::object{{"query", "bar"}, {"search_directory_or_file", (root_ / "src" / "a.rs").string()}}),
                         30s);
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(lines_of(*one), (std::map<std::string, std::vector<std::uint64_t>>{{"a.rs", {2}}}));
    auto result = json::from_value<ToolcallResult>(*one);
    ASSERT_TRUE(result);
    EXPECT_EQ(test::run(tool.format_result(context("s2", "search_by_regex"), bj::object(), *result)),
              "\n" + (root_ / "src" / "a.rs").string() + "\n```\n2: fn bar() {}\n```\n\n");
    // In the stored form the matched text is blanked while the entry for the line remains.
    EXPECT_EQ(test::run(tool.result_json(*result)).at("data").at("results").at(0).at("lines").at(0).at("content"), "");

    // Uses the other name of the parameter, "search_directory". A path that does not exist is an
    // error of the call, not an empty result.
    auto missing = test::run(tool.call(context("s3", "search_by_regex"), "",
                                       bj::object{{"query", "x"}, {"search_directory", (root_ / "nope").string()}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "system error: Path does not exist: " + (root_ / "nope").string());
}

TEST_F(WorkspaceTools, SearchByRegexFileRoadRunsRipgrepOverTheOneFile) {
    std::string text = "  Needle 0 first  \nhay\n";
    for (int i = 1; i < 80; ++i) text += "\tneedle " + std::to_string(i) + "\n";
    std::ofstream(root_ / "big.txt") << text;
    // The "/./" is there on purpose: the result has to repeat the path as it was asked, not a
    // tidied form of it.
    const std::string as_written = root_.string() + "/./big.txt";
    SearchByRegexTool tool(build_tool_definition(ToolName::search_by_regex).value());
    ::setenv("VEMO_ENABLE_FILE_LEVEL_SEARCH_BY_REGEX", "true", 1);
    // The variable is read during the call and cleared straight after it, before an assertion can
    // leave the test, so that later tests in this process do not see it. The query is in capitals
    // and still matches, since case is ignored.
    auto found = test::run(tool.call(context("r1", "search_by_regex"), "",
                                     bj::object{{"query", "NEEDLE \\d+"}, {"search_directory_or_file", as_written}}),
                           30s);
    ::unsetenv("VEMO_ENABLE_FILE_LEVEL_SEARCH_BY_REGEX");
    ASSERT_TRUE(found) << found.error().display();
    const auto& results = found->at("data").at("results").as_array();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.at(0).at("file_path"), bj::value(as_written));
    const auto& lines = results.at(0).at("lines").as_array();
    // The search stops at 50 matches of the 80.
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.at(0), (bj::object{{"line_number", 1}, {"content", "Needle 0 first"}}));
    EXPECT_EQ(lines.at(49), (bj::object{{"line_number", 51}, {"content", "needle 49"}}));

    // Off (only the exact text "true" turns it on): the same file goes to the IDE's search.
    ::setenv("VEMO_ENABLE_FILE_LEVEL_SEARCH_BY_REGEX", "TRUE", 1);
    auto ide = test::run(tool.call(context("r2", "search_by_regex"), "",
                                   bj::object{{"query", "needle 7"}, {"search_directory_or_file", (root_ / "big.txt").string()}}),
                         30s);
    ::unsetenv("VEMO_ENABLE_FILE_LEVEL_SEARCH_BY_REGEX");
    ASSERT_TRUE(ide) << ide.error().display();
    EXPECT_EQ(ide->at("data").at("results").at(0).at("lines").at(0).at("line_number"), 9);
}

TEST(RipgrepMatchLines, OnlyWholeMatchMessagesReadAndLinesCountFromZero) {
    // Line number 0 is the edge case: reading takes one off, and 0 has to stay 0 rather than wrap
    // around.
    const std::string match_a =
        R"({"type":"match","data":{"path":{"text":"f"},"lines":{"text":"a\n"},"line_number":0,"absolute_offset":0,"submatches":[]}})";
    const std::string match_b =
        R"({"type":"match","data":{"path":{"text":"f"},"lines":{"text":"b\n"},"line_number":5,"absolute_offset":9,"submatches":[{"start":0,"end":1}]}})";
    struct Case {
        std::string line;
        std::optional<workspace::RegexLineMatch> read;
    };
    // The path in each match read is "/asked", the one handed in, and not the "f" in the message.
    // Line number 5 becomes 4. Spaces around the object are allowed but other text after it is
    // not, and a line given as "bytes" instead of "text" is passed over, as are messages of other
    // types.
    const Case cases[] = {
        {match_a + "\n", workspace::RegexLineMatch{"/asked", 0, "a\n"}},  // 0 stays 0
        {"  " + match_b + "  ", workspace::RegexLineMatch{"/asked", 4, "b\n"}},
        {R"({"type":"begin","data":{"path":{"text":"f"}}})", std::nullopt},
        {R"({"type":"context","data":{"path":{"text":"f"},"lines":{"text":"c"},"line_number":1,"absolute_offset":0,"submatches":[]}})",
         std::nullopt},
        {match_a + " x", std::nullopt},  // text after the object
        {R"({"type":"match","data":{"path":{"text":"f"},"lines":{"bytes":"/w=="},"line_number":1,"absolute_offset":0,"submatches":[]}})",
         std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(workspace::read_match_line(c.line, "/asked"), c.read) << c.line;
    // The pattern "-q" comes right after --regexp, so it is taken as a pattern and not as an
    // option.
    EXPECT_EQ(workspace::file_search_arguments("-q", "/f", true),
              (std::vector<std::string>{"--json", "--ignore-case", "--no-config", "--max-filesize", "200K", "--regexp",
                                        "-q", "/f"}));
    // Eight arguments with case ignored; without --ignore-case seven remain.
    EXPECT_EQ(workspace::file_search_arguments("q", "/f", false).size(), 7u);
}

TEST(RipgrepRunner, IsAvailableOnlyWhileItsExecutableExists) {
    const auto dir = fs::temp_directory_path() / ("rg-runner-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto program = dir / "rg";
    // Its content does not matter here: the tests ask whether the file exists and do not start it.
    std::ofstream(program) << "#!/bin/sh\n";
    workspace::RipgrepRunner found(program);
    EXPECT_TRUE(found.is_initialized());
    fs::remove(program);
    // The same runner changes its answer as the file goes and comes back, so existence is asked
    // each time and not remembered.
    EXPECT_FALSE(found.is_initialized());
    std::ofstream(program) << "#!/bin/sh\n";
    EXPECT_TRUE(found.is_initialized());
    // Missing at creation: unavailable for good, even once the file is there.
    workspace::RipgrepRunner missing(dir / "none");
    // The file now exists, but this runner found nothing when it was created and must keep
    // refusing.
    std::ofstream(dir / "none") << "x";
    EXPECT_FALSE(missing.is_initialized());
    auto refused = test::run(missing.search_file_by_regex("x", program.string(), 1000ms, 50, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ripgrep not initialized");
    auto not_run = test::run(missing.run_rg_with_limits({"x"}, dir.string(), 1000ms, 10, 10));
    ASSERT_FALSE(not_run);
    EXPECT_EQ(not_run.error(), "Ripgrep not initialized");
    // A folder exists, so it counts as available; starting it fails with the system's text.
    workspace::RipgrepRunner folder(dir);
    auto failed = test::run(folder.run_rg_with_limits({"x"}, dir.string(), 1000ms, 10, 10));
    ASSERT_FALSE(failed);
    // Compared with the system's own text for EACCES, the error that executing a folder gives, so
    // the words are not tied to one platform.
    EXPECT_EQ(failed.error(), std::strerror(EACCES));
    fs::remove_all(dir);
}

TEST(RipgrepSearchFile, ASearchPastItsTimeLimitIsKilledAndFails) {
    const workspace::RipgrepRunner& runner = workspace::ripgrep_runner();
    // The test needs a real ripgrep and is skipped, not failed, on a machine without one.
    if (!runner.is_initialized()) GTEST_SKIP() << "no ripgrep";
    // ripgrep blocks on a FIFO that nobody writes.
    const auto fifo = fs::temp_directory_path() / ("rg-fifo-" + std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The 300 ms are the search's own limit and the one being tested; the 30 seconds merely keep
    // the test from hanging if that limit does not work.
    auto ran = test::run(runner.search_file_by_regex("x", fifo.string(), 300ms, 50, true), 30s);
    // Removed before the assertions, so a failing test leaves no FIFO behind.
    fs::remove(fifo);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "Search operation timed out");
    // A path that names no file: nothing found, no error.
    auto none = test::run(runner.search_file_by_regex("x", "/no/such/file", 3000ms, 50, true), 30s);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST(SearchResults, KeepToTheirBudgetAndLineLimit) {
    // Makes a file's matches from a list of lengths: the lines are numbered from 1 and filled with
    // x, so sizes can be worked out exactly.
    auto file = [](std::string path, std::vector<std::size_t> sizes) {
        SearchResultMatches m{std::move(path), {}};
        std::uint64_t n = 0;
        for (auto s : sizes) m.lines.push_back({++n, std::string(s, 'x')});
        return m;
    };
    // File a takes 15000; b would bring that to 21000 and is dropped; c brings it to 18000 and
    // fits. A file that is too large is passed over without ending the list.
    auto cut = cut_search_result({file("a", {15000}), file("b", {6000}), file("c", {3000})});
    ASSERT_EQ(cut.results.size(), 2u);
    EXPECT_EQ(cut.results[0].file_path, "a");
    EXPECT_EQ(cut.results[1].file_path, "c");
    // The budget of 40 takes the 10, and 31 more would make 41. The 5 after it would fit but is
    // not tried, since the first line that does not fit ends its file. File b, with 1, is still
    // taken.
    auto in_file = cut_search_result({file("a", {10, 31, 5}), file("b", {1})}, 40);
    ASSERT_EQ(in_file.results.size(), 2u);
    EXPECT_EQ(in_file.results[0].lines.size(), 1u);  // the 31-character line would pass 40 and ends the file

    SearchResult many{{file("f", std::vector<std::size_t>(600, 1))}};
    // Each rendered line has one colon after its number, and neither the path "f" nor the closing
    // remark has one, so counting colons counts lines.
    auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), ':'); };
    const std::string small = render_search_result(many, 16000);
    EXPECT_EQ(count(small), 201);
    EXPECT_TRUE(small.ends_with("...(more results not shown)"));
    // Even with no limit passed, not all 600 lines are shown: the count stops at 501.
    EXPECT_EQ(count(render_search_result(many, std::nullopt)), 501);
    EXPECT_EQ(render_search_result(SearchResult{}, std::nullopt), "// search result is empty.");
}

TEST_F(WorkspaceTools, ViewFolderListsATreeOrAFlatListThroughTheIde) {
    fs::create_directories(root_ / "src" / "deep");
    fs::create_directories(root_ / "empty");
    // Eleven bytes and two lines, the last without a newline; the flat list below must report just
    // that.
    std::ofstream(root_ / "src" / "a.py") << "x = 1\ny = 2";
    std::ofstream(root_ / "src" / "deep" / "b.txt") << "b\n";
    ViewFolderTool tool(build_tool_definition(ToolName::view_folder).value());
    // Calls the tool and renders its result with the same parameters. Contexts are built inside,
    // so a later change of model_ takes effect here.
    auto tree_of = [&](bj::object params) {
        auto out = test::run(tool.call(context("f1", "view_folder"), "", params));
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // string. On failure the empty string then makes the searches for expected text fail too.
        EXPECT_TRUE(out) << out.error().display();
        if (!out) return std::string();
        auto result = json::from_value<ToolcallResult>(*out);
        return test::run(tool.format_result(context("f1", "view_folder"), params, *result));
    };
    const std::string src = (root_ / "src").string();
    // Depth 6 reaches deep/b.txt, while depth 1 below stops at what lies directly in src.
    const std::string deep = tree_of(bj::object{{"dir_path", src}, {"max_depth", 6}});
    EXPECT_NE(deep.find("<dir_path>" + src + "</dir_path>"), std::string::npos) << deep;
    EXPECT_NE(deep.find("b.txt"), std::string::npos) << deep;
    const std::string shallow = tree_of(bj::object{{"dir_path", src}, {"max_depth", 1}});
    EXPECT_NE(shallow.find("a.py"), std::string::npos) << shallow;
    EXPECT_EQ(shallow.find("b.txt"), std::string::npos) << shallow;
    EXPECT_EQ(tree_of(bj::object{{"dir_path", (root_ / "empty").string()}}),
              "\n<dir_path>" + (root_ / "empty").string() + "</dir_path>\n<dir_items>\n// Folder is empty\n</dir_items>");

    // The parent of the workspace is refused by the IDE, which gives a failed result and not an
    // error of the call.
    auto outside = test::run(tool.call(context("f2", "view_folder"), "", bj::object{{"dir_path", (root_ / "..").string()}}));
    ASSERT_TRUE(outside) << outside.error().display();
    EXPECT_EQ(outside->at("status"), "failed");

    auto extra = std::make_shared<model::CustomModel>();
    extra->extra_config.emplace();
    // This setting of the model switches the tool from the tree to a flat list with sizes and line
    // counts.
    extra->extra_config->v2_view_folder_use_opt_logic = true;
    model_ = extra;
    const std::string flat = tree_of(bj::object{{"dir_path", src}});
    EXPECT_NE(flat.find("[file] a.py (11 B, 2 lines) - "), std::string::npos) << flat;  // counted on disk
    // The number of items in the folder is not known on this road, so it shows as "?".
    EXPECT_NE(flat.find("[dir] deep/ (? items) - "), std::string::npos) << flat;
}

TEST(ViewFolderLine, ShowsSizesLineCountsAndFolders) {
    // Stands in for counting lines on disk. A 7 in the output shows that it was asked.
    auto counted = [](const std::string&) { return std::optional<std::uint64_t>(7); };
    auto item = [](std::string name, std::uint64_t size, std::optional<std::uint64_t> lines = std::nullopt) {
        ide_command::ListItem i;
        // The path is built before the name is moved from on the following line.
        i.path = "/w/" + name;
        i.name = std::move(name);
        i.is_file = true;
        i.size = size;
        i.line_count = lines;
        return i;
    };
    // Which files are counted depends on name and size. The .bin file is not counted and shows
    // "?", the .py file of 1024 bytes is counted and shows 7, and the one of 200 * 1024 bytes is
    // too large to count. A count that came with the item, such as 12, is used as it is. No item
    // has a time, hence "unknown".
    struct Case {
        ide_command::ListItem item;
        std::string expected;
    } cases[] = {
        {item("a.bin", 1023), "[file] a.bin (1023 B, ? lines) - unknown"},
        {item("a.py", 1024), "[file] a.py (1.0 KB, 7 lines) - unknown"},
        {item("a.py", 200 * 1024), "[file] a.py (200.0 KB, ? lines) - unknown"},
        {item("a.bin", 1048576, 12), "[file] a.bin (1.0 MB, 12 lines) - unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(view_folder_entry_line(c.item, counted), c.expected);
    ide_command::ListItem dir;
    dir.name = "d";
    dir.is_directory = true;
    // A folder shows its number of children in place of a size, and a slash after its name.
    dir.children_count = 3;
    EXPECT_EQ(view_folder_entry_line(dir, counted), "[dir] d/ (3 items) - unknown");
}

}  // namespace
}  // namespace corvo::toolcall
