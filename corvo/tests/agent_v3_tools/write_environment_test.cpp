// The Write tool over its real environment: the legacy tool-call context of a call, the shared
// streamed writer and an IDE played in-process, so every frame, the finishing write and the
// snapshot records are the ones the IDE and the snapshot store would see.
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/agent_v3/tools/write_tool.hpp"
#include "domain/agent_v3/tools/write_tool_environment.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"

#include "ide_command/ide_host.hpp"
#include "toolcall_test_support.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::FileToolcallDataChange;
using framework::tool::ToolContext;
using Kind = ide_command::IdeCommandError::Kind;

// The files the IDE reads and writes for the non-streamed path.
class Files final : public toolcall::FileEditEnvironment {
public:
    // Both overrides that touch files and written lock this first, and neither suspends while it
    // holds the lock, so a plain lock_guard is enough inside the coroutines.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::vector<std::string> written;
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cfs_path(chat::AgentContext,
                                                                                    std::string path) override {
        // Returning the path unchanged means a test path such as /w/new.txt is also the key used
        // in files.
        co_return path;
    }
    boost::asio::awaitable<std::expected<toolcall::FileContentWithReal, ide_command::IdeCommandError>> read_file_text(
        chat::AgentContext, std::string path) override {
        std::lock_guard lock(mutex);
        auto it = files.find(path);
        // A missing path must be an error of its own kind, not empty text: that is how a new file
        // differs from an existing empty one, and why the first test's snapshot entry says
        // "added".
        if (it == files.end()) co_return std::unexpected(ide_command::IdeCommandError::of(Kind::PathNotFoundError));
        co_return toolcall::FileContentWithReal{it->second, std::nullopt};
    }
    // This is the step that really writes in the whole-file path: it logs the path, stores the new
    // text and passes the change back as it came, with no linter errors. A streamed write must
    // therefore leave written empty.
    boost::asio::awaitable<std::expected<FileToolcallDataChange, toolcall::ToolcallError>> collect_edit_file_linter_errors(
        toolcall::ToolcallContext, FileToolcallDataChange change) override {
        std::lock_guard lock(mutex);
        written.push_back(change.file_path);
        files[change.file_path] = change.new_content;
        co_return change;
    }
};

// Keeps every snapshot update: its call id and "path action old -> new" per file.
class Snapshots final : public snapshot::UnavailableAgentSnapshotService {
public:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> updates;
    std::vector<std::string> rolled_back;
    // One entry is kept per file, not per request. A request without a call id is stored under "",
    // so the id check in the streamed test would fail on it. A new file has empty current content,
    // which gives two spaces, as in "/w/new.txt added  -> hello world".
    snapshot::AgentSnapshotResult<void> update_snapshot(chat::AgentContext, snapshot::UpdateSnapshotRequest r) override {
        std::lock_guard lock(mutex);
        for (const auto& f : r.snapshot_diff_data.file_infos)
            updates.emplace_back(r.toolcall_id.value_or(""), f.file_path + " " + f.file_action + " " + f.current_content + " -> " +
                                                    f.new_content);
        co_return std::expected<void, snapshot::AgentSnapshotError>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string, std::string, std::string,
                                                      std::string toolcall_id) override {
        std::lock_guard lock(mutex);
        // Keeping the id lets a test show that a successful write rolled nothing back.
        rolled_back.push_back(std::move(toolcall_id));
        co_return;
    }
};

// Answers every command the library sends on one connection and keeps each writeSSEFile's
// (signal, content).
class Ide {
public:
    explicit Ide(std::int64_t conn, const std::string& session) : conn_(conn) {
        // The session is connected before the thread starts, so the thread polls a connection that
        // is already set up.
        ide_test::connect_session(conn, session);
        thread_ = std::thread([this] {
            while (!stop_) {
                // The short wait bounds how long the destructor blocks: with no command pending,
                // the loop looks at stop_ again after 50 ms.
                auto call = ide_test::next_call(conn_, std::chrono::milliseconds(50));
                if (!call) continue;
                const std::string command(call->request.at("command_id").as_string());
                if (command == toolcall::cmd_write_sse_file) {
                    // The first argument is itself a string holding JSON, so it needs a second
                    // parse. The frame is stored before the answer goes out, so a writer that has
                    // its reply can count on sse() showing that frame.
                    auto args = bj::parse(std::string(call->request.at("args").at(0).as_string()));
                    std::lock_guard lock(mutex_);
                    sse_.emplace_back(std::string(args.at("signal").as_string()),
                                      std::string(args.at("content").as_string()));
                }
                // The diff count needs a data object. The inserted count of 1 given here is the
                // number the streamed test later reads from diff_info; other commands get a bare
                // success.
                if (command.ends_with("fileDiffCount"))
                    ide_test::answer(conn_, call->id,
                                     ide_test::command_reply(R"({"code":0,"data":{"insertLineCount":1,"deleteLineCount":0}})"));
                else
                    ide_test::answer(conn_, call->id, ide_test::command_reply(R"({"code":0})"));
            }
        });
    }
    ~Ide() {
        // The flag has to be set before the join, or the loop would not end. The tests declare Ide
        // after Env, so this runs before ~Env, and the streamed test waits for the writer tasks
        // while the IDE can still answer them.
        stop_ = true;
        thread_.join();
    }
    std::vector<std::pair<std::string, std::string>> sse() {
        // A copy taken under the lock lets the caller walk the list while the thread may still
        // append.
        std::lock_guard lock(mutex_);
        return sse_;
    }

private:
    std::int64_t conn_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> sse_;
    std::thread thread_;
};

class Snapshotted final : public framework::tool::ArgumentStream {
public:
    explicit Snapshotted(std::vector<std::string> texts) {
        // Each text is the whole argument object as known so far, not a delta: "he" is followed by
        // "hello". Malformed JSON throws here, before the tool runs.
        for (auto& t : texts) queue.push_back(bj::parse(t));
    }
    std::deque<bj::value> queue;
    boost::asio::awaitable<std::optional<framework::tool::ArgumentSnapshot>> next() override {
        if (queue.empty()) co_return std::nullopt;
        framework::tool::ArgumentSnapshot snapshot{"c-new", "Write", queue.front()};
        queue.pop_front();
        co_return snapshot;
    }
};

// Joins the real service and streamed writer to the fakes above. The order of the fields matters,
// because the initializer of service already uses snapshots.
struct Env {
    std::shared_ptr<Files> files = std::make_shared<Files>();
    std::shared_ptr<Snapshots> snapshots = std::make_shared<Snapshots>();
    std::shared_ptr<toolcall::ToolcallServiceImpl> service =
        toolcall::test::make_service(std::make_shared<toolcall::UnavailableApplyOperations>(), snapshots);
    std::shared_ptr<toolcall::WriteToFileStreamTool> writer = std::make_shared<toolcall::WriteToFileStreamTool>(
        toolcall::build_tool_definition(toolcall::ToolName::write_to_file).value(), true);
    toolcall::SharedToolcallContext context;

    Env(const std::string& session, std::string call_id, bool vond) {
        // This and the writer pause are set through free functions, so they outlast the object
        // until the destructor resets them. Two Env objects alive at once would overwrite each
        // other's environment.
        toolcall::set_file_edit_environment(files);
        toolcall::set_stream_writer_pause(std::chrono::milliseconds(0));
        auto request = std::make_shared<chat::AgentContext>(ide_test::context_of(session));
        request->is_vond_mode = vond;
        // The test files lie under /w because the tool streams frames just for paths inside the
        // workspace folders.
        request->workspace_folders = std::vector<std::string>{"/w"};
        auto entity = std::make_shared<const toolcall::ToolcallEntity>(toolcall::new_toolcall_entity(
            std::move(call_id), "Write", toolcall::ToolcallStatus::running, "{}", "{}", "", ""));
        auto agent = std::make_shared<toolcall::AgentInfo>();
        agent->chat_session_id = "chat-1";
        agent->message_id = "m1";
        context = toolcall::build_toolcall_context(entity, request, service, nullptr, agent, nullptr, nullptr, 0);
    }
    ~Env() {
        // Writer tasks must be finished before the file environment is taken away below, or a late
        // task would run without it. A timeout is reported with EXPECT, as gtest's fatal
        // assertions cannot be used in a destructor.
        EXPECT_TRUE(toolcall::stream_writer_tasks().wait_idle(std::chrono::seconds(10)));
        toolcall::set_stream_writer_pause(std::chrono::milliseconds(200));
        toolcall::set_file_edit_environment(nullptr);
    }
    WriteTool tool() {
        // The builder ignores the ToolContext and returns the same legacy context each time, so
        // call_stream and call share one call id. The first-frame entry left by the stream is
        // found by the call through that id.
        LegacyContextBuilder contexts = [ctx = context](const ToolContext&)
            -> std::expected<toolcall::SharedToolcallContext, std::string> { return ctx; };
        return WriteTool("write", bj::object(), write_tool_environments(std::move(contexts), writer));
    }
};

TEST(WriteEnvironment, AStreamedWriteInVondModeSendsItsFramesThenTheFinishedWriteAndRecordsOneEntry) {
    Env env("s931", "c-new", true);
    Ide ide(931, "s931");
    WriteTool tool = env.tool();
    ToolContext context;
    framework::tool::ParamStream<WriteParams> frames(
        context, std::make_unique<Snapshotted>(std::vector<std::string>{
                     R"({"file_path":"/w/new.txt","content":"he"})", R"({"file_path":"/w/new.txt","content":"hello"})"}));
    toolcall::test::run(tool.call_stream(context, std::move(frames))).value();
    // The entry has to survive the end of the stream, since the finishing call takes the text from
    // before out of it.
    ASSERT_TRUE(first_frame_contents().contains("c-new"));

    context.tool_slot_set(bj::parse(R"({"file_path":"/w/new.txt","content":"hello world"})"));
    auto out = toolcall::test::run(tool.call(context, WriteParams{"/w/new.txt", "hello world"}));
    ASSERT_TRUE(out) << out.error().text();
    // Once the writer is idle no more frames or snapshot updates are on their way, so the lists
    // can be compared as final.
    ASSERT_TRUE(toolcall::stream_writer_tasks().wait_idle(std::chrono::seconds(10)));

    auto sse = ide.sse();
    // ASSERT protects the front() and back() below. The count is a lower bound and the middle
    // frames are checked by signal alone, so the test does not depend on how many frames were
    // sent.
    ASSERT_GE(sse.size(), 2u);
    for (std::size_t i = 0; i + 1 < sse.size(); ++i) EXPECT_EQ(sse[i].first, "in-progress");
    EXPECT_EQ(sse.front().second, "he");
    EXPECT_EQ(sse.back(), (std::pair<std::string, std::string>{"finished", "hello world"}));
    // The frames never went through the whole-file write.
    EXPECT_TRUE(env.files->written.empty());

    // Held to the end of the test, so it must come after the wait above: an update arriving now
    // would block on it.
    std::lock_guard lock(env.snapshots->mutex);
    ASSERT_FALSE(env.snapshots->updates.empty());
    for (const auto& [id, entry] : env.snapshots->updates) EXPECT_EQ(id, "c-new") << entry;
    // Several updates may share the call id. The last one must lead from no file to the final
    // text, not from a partial frame such as "hello".
    EXPECT_EQ(env.snapshots->updates.back().second, "/w/new.txt added  -> hello world");
    EXPECT_TRUE(env.snapshots->rolled_back.empty());
    // The call removed its entry; one left behind could be taken as old text by a later call with
    // the same id.
    EXPECT_FALSE(first_frame_contents().contains("c-new"));
    EXPECT_EQ(out->data.changes.at(0).diff_info.insert_line_count, 1u);
    EXPECT_EQ(write_result_text(WriteParams{"/w/new.txt", "hello world"}, *out),
              "File created successfully at: /w/new.txt");
}

TEST(WriteEnvironment, OutsideVondModeTheWholeFileIsWrittenOnceAndAnExistingFileKeepsItsTextForARevert) {
    Env env("s932", "c-old", false);
    Ide ide(932, "s932");
    env.files->files["/w/old.txt"] = "before";
    WriteTool tool = env.tool();
    ToolContext context;
    framework::tool::ParamStream<WriteParams> frames(
        context, std::make_unique<Snapshotted>(std::vector<std::string>{R"({"file_path":"/w/old.txt","content":"a"})"}));
    // With streaming off the snapshot is not turned into frames, so no first-frame entry appears
    // and the later call has to read "before" from the file itself.
    toolcall::test::run(tool.call_stream(context, std::move(frames))).value();
    EXPECT_FALSE(first_frame_contents().contains("c-old"));

    context.tool_slot_set(bj::parse(R"({"file_path":"/w/old.txt","content":"after"})"));
    auto out = toolcall::test::run(tool.call(context, WriteParams{"/w/old.txt", "after"}));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(ide.sse().empty());
    // Comparing the whole vector also proves that the file was written once, not just that it was
    // written.
    EXPECT_EQ(env.files->written, std::vector<std::string>{"/w/old.txt"});
    EXPECT_EQ(env.files->files.at("/w/old.txt"), "after");
    std::lock_guard lock(env.snapshots->mutex);
    EXPECT_EQ(env.snapshots->updates,
              (std::vector<std::pair<std::string, std::string>>{{"c-old", "/w/old.txt modified before -> after"}}));
}

TEST(WriteEnvironment, ACallWithoutALegacyContextFailsWithTheBuildersText) {
    LegacyContextBuilder none = [](const ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
        return std::unexpected(std::string("no run configuration"));
    };
    // The builder fails before a writer is needed, so a null one will do. The error text must
    // reach the caller unchanged.
    WriteTool tool("write", bj::object(), write_tool_environments(std::move(none), nullptr));
    auto out = toolcall::test::run(tool.call(ToolContext(), WriteParams{"/w/a.txt", "x"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "no run configuration");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
