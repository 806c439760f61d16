// The file and command tools against a real folder: every IDE command the library sends over its
// real IPC road is performed by corvo-host's workspace commands, so files, refusals, terminals and
// the recorded snapshot entries are the real ones.
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/check_command_status.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/toolcall/tools/run_command.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"

#include "ide_command/ide_host.hpp"
#include "toolcall_test_support.hpp"
#include "workspace_commands.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace ide_test;

class Snapshots final : public AgentSnapshotService {
public:
    std::mutex mutex;
    std::vector<std::string> entries;  // "path action old -> new"
    std::vector<std::string> rolled_back;
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot(chat::AgentContext,
                                                                             SnapshotUpdateRequest r) override {
        std::lock_guard lock(mutex);
        for (const auto& f : r.files)
            entries.push_back(fs::path(f.file_path).filename().string() + " " + f.file_action + " " + f.current_content +
                              " -> " + f.new_content);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string, std::string, std::string,
                                                      std::string toolcall_id) override {
        std::lock_guard lock(mutex);
        rolled_back.push_back(std::move(toolcall_id));
        co_return;
    }
    boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
    get_message_ai_edit_file_diff_list(std::string, std::string, std::string, std::optional<std::vector<std::string>>) override {
        co_return std::vector<snapshot::AiEditFileDiff>{};
    }
};

// Plays the IDE of one connection from the workspace until it ends.
class WorkspaceIde {
public:
    WorkspaceIde(std::int64_t conn, const fs::path& root) : conn_(conn), workspace_(root) {
        thread_ = std::thread([this] {
            while (!stop_) {
                auto call = next_call(conn_, 50ms);
                if (!call) continue;
                std::string id(call->request.at("command_id").as_string());
                bj::object args;
                if (const auto* list = call->request.at("args").if_array(); list && !list->empty() && list->front().is_string())
                    args = bj::parse(list->front().as_string()).as_object();
                auto reply = workspace_.perform(id, args);
                if (!reply) reply = bj::parse(R"({"code":1,"errorMessage":"not performed"})");
                answer(conn_, call->id, command_reply(bj::serialize(*reply)));
            }
        });
    }
    ~WorkspaceIde() {
        stop_ = true;
        thread_.join();
        workspace_.stop_commands();
    }

private:
    std::int64_t conn_;
    corvo::host::WorkspaceCommands workspace_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class WorkspaceTools : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("workspace-tools-" + std::to_string(::getpid()));
        fs::create_directories(base_ / "ws");
        fs::create_directories(base_ / "outside");
        root_ = fs::canonical(base_ / "ws");
        fs::create_symlink(base_ / "outside", root_ / "out");
        std::ofstream(root_ / "old.txt") << "before\n";
        connect_session(conn_, session_);
        ide_ = std::make_unique<WorkspaceIde>(conn_, root_);
        set_file_edit_environment(nullptr);
    }
    void TearDown() override {
        ide_.reset();
        fs::remove_all(base_);
    }

    std::shared_ptr<ToolcallContext> context(std::string call_id, std::string name) {
        auto request = std::make_shared<chat::AgentContext>(context_of(session_));
        request->workspace_folder = root_.string();
        auto entity = std::make_shared<const ToolcallEntity>(
            new_toolcall_entity(call_id, std::move(name), ToolcallStatus::running, "{}", "{}", "", ""));
        auto agent = std::make_shared<AgentInfo>();
        agent->chat_session_id = "chat-1";
        agent->message_id = "m1";
        return build_toolcall_context(entity, request, service_, nullptr, agent, nullptr, nullptr, 0);
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    const std::int64_t conn_ = 931;
    const std::string session_ = "s931";
    fs::path base_, root_;
    std::unique_ptr<WorkspaceIde> ide_;
    std::shared_ptr<Snapshots> snapshots_ = std::make_shared<Snapshots>();
    std::shared_ptr<ToolcallServiceImpl> service_ = test::make_service(std::make_shared<UnavailableApplyOperations>(), snapshots_);
    WriteToFileStreamTool writer_{build_tool_definition(ToolName::write_to_file).value(), true};
};

TEST_F(WorkspaceTools, WriteToFileCreatesAndReplacesFilesAndRecordsThemFirst) {
    auto created = test::run(writer_.call(context("w1", "write_to_file"), "",
                                          bj::object{{"file_path", (root_ / "src" / "new.txt").string()}, {"content", "n\n"}}));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(read(root_ / "src" / "new.txt"), "n\n");
    EXPECT_EQ(created->at("data").at("changes").at(0).at("file_action"), "added");

    auto replaced = test::run(writer_.call(context("w2", "write_to_file"), "",
                                           bj::object{{"file_path", (root_ / "old.txt").string()}, {"content", "after\n"},
                                                      {"rewrite", false}}));
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_EQ(read(root_ / "old.txt"), "after\n");
    EXPECT_EQ(replaced->at("data").at("changes").at(0).at("file_action"), "modified");

    std::lock_guard lock(snapshots_->mutex);
    EXPECT_EQ(snapshots_->entries, (std::vector<std::string>{"new.txt added  -> n\n", "old.txt modified before\n -> after\n"}));
    EXPECT_TRUE(snapshots_->rolled_back.empty());
}

TEST_F(WorkspaceTools, WritesOutOfTheFolderAreRefusedAndRolledBack) {
    int n = 0;
    for (std::string path : {(root_ / ".." / "x.txt").string(), (root_ / "out" / "x.txt").string()}) {
        auto id = "w" + std::to_string(++n);
        auto out = test::run(writer_.call(context(id, "write_to_file"), "", bj::object{{"file_path", path}, {"content", "x"}}));
        ASSERT_FALSE(out) << path;
        EXPECT_NE(out.error().display().find("Access denied. Edit operations are restricted to the working directory."),
                  std::string::npos)
            << out.error().display();
        std::lock_guard lock(snapshots_->mutex);
        EXPECT_EQ(snapshots_->rolled_back.size(), 0u) << "refused at the read: nothing recorded for " << path;
    }
    EXPECT_FALSE(fs::exists(base_ / "x.txt"));
    EXPECT_FALSE(fs::exists(base_ / "outside" / "x.txt"));
}

TEST_F(WorkspaceTools, CommandsRunInRealTerminalsAndAreFollowedAndStopped) {
    RunCommandTool run(build_tool_definition(ToolName::run_command).value());
    auto echoed = test::run(run.call(context("r1", "run_command"), "", bj::object{{"command", "echo hi; exit 3"}}), 30s);
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_EQ(echoed->at("data").at("status"), "Exited");
    EXPECT_EQ(echoed->at("data").at("exit_code"), 3);
    EXPECT_EQ(echoed->at("data").at("stdout"), "hi\n");

    auto left = test::run(run.call(context("r2", "run_command"), "",
                                   bj::object{{"command", "sleep 600"}, {"blocking", false}}), 30s);
    ASSERT_TRUE(left) << left.error().display();
    EXPECT_EQ(left->at("data").at("status"), "Running");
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
    EXPECT_NE(::kill(-pid, 0), 0);
}

}  // namespace
}  // namespace corvo::toolcall
