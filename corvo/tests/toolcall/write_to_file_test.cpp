// The streamed write of write_to_file: which frames are acted on, the snapshots and the chat's keys
// a streamed call leaves, and the background writer that sends only the newest content to an IDE
// the test plays over the library's real IPC road.
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"

#include "ide_command/ide_host.hpp"
#include "toolcall_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using namespace ide_test;

class Files final : public FileEditEnvironment {
public:
    std::map<std::string, FileContentWithReal> files;
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cfs_path(chat::AgentContext,
                                                                                    std::string path) override {
        if (path.starts_with("bad:")) co_return std::unexpected(std::string("unresolvable"));
        if (path.starts_with("~/")) co_return "/home/u/" + path.substr(2);
        co_return path;
    }
    boost::asio::awaitable<std::expected<FileContentWithReal, ide_command::IdeCommandError>> read_file_text(
        chat::AgentContext, std::string path) override {
        auto it = files.find(path);
        if (it == files.end())
            co_return std::unexpected(ide_command::IdeCommandError::of(ide_command::IdeCommandError::Kind::PathNotFoundError));
        co_return it->second;
    }
    boost::asio::awaitable<std::expected<FileToolcallDataChange, ToolcallError>> collect_edit_file_linter_errors(
        ToolcallContext, FileToolcallDataChange change) override {
        co_return change;
    }
};

class Snapshots final : public snapshot::UnavailableAgentSnapshotService {
public:
    std::mutex mutex;
    std::vector<snapshot::DiffFileInfo> files;
    int failures_left = 0;
    snapshot::AgentSnapshotResult<void> update_snapshot(chat::AgentContext, snapshot::UpdateSnapshotRequest r) override {
        std::lock_guard lock(mutex);
        if (failures_left > 0) {
            --failures_left;
            co_return std::unexpected(snapshot::AgentSnapshotError::system("store down"));
        }
        files.insert(files.end(), r.snapshot_diff_data.file_infos.begin(), r.snapshot_diff_data.file_infos.end());
        co_return std::expected<void, snapshot::AgentSnapshotError>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string, std::string, std::string,
                                                      std::string) override {
        co_return;
    }
};

struct Env {
    std::shared_ptr<Files> files = std::make_shared<Files>();
    std::shared_ptr<Snapshots> snapshots = std::make_shared<Snapshots>();
    std::shared_ptr<ToolcallServiceImpl> service = test::make_service(std::make_shared<UnavailableApplyOperations>(), snapshots);
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
    std::shared_ptr<WriteToFileStreamTool> tool = std::make_shared<WriteToFileStreamTool>(
        build_tool_definition(ToolName::write_to_file).value(), true, [n = now] { return n->load(); });

    Env() { set_file_edit_environment(files); }
    ~Env() {
        EXPECT_TRUE(stream_writer_tasks().wait_idle(std::chrono::seconds(10)));
        set_file_edit_environment(nullptr);
    }

    std::shared_ptr<ToolcallContext> context(const std::string& session, std::string call_id, bool vond = true) {
        auto request = std::make_shared<chat::AgentContext>(context_of(session));
        request->is_vond_mode = vond;
        auto entity = std::make_shared<const ToolcallEntity>(
            new_toolcall_entity(call_id, "write_to_file", ToolcallStatus::running, "{}", "{}", "", ""));
        auto agent = std::make_shared<AgentInfo>();
        agent->chat_session_id = "chat-1";
        agent->message_id = "m1";
        return build_toolcall_context(entity, request, service, nullptr, agent, nullptr, nullptr, 0);
    }
    StreamedWrite frame(std::shared_ptr<ToolcallContext> ctx, const std::string& args, std::string_view stage) {
        return test::run(stream_write(*tool, ctx, bj::parse(args), std::string(stage)));
    }
};

std::optional<std::string> kv(const ToolcallContext& ctx, const std::string& key) {
    std::lock_guard lock(ctx.request->kv_store->m);
    auto it = ctx.request->kv_store->values.find(key);
    if (it == ctx.request->kv_store->values.end()) return std::nullopt;
    return std::string(it->second.as_string());
}

TEST(StreamWrite, OnlyFramesWithThePathFirstAndRewriteFalseAreActedOn) {
    Env env;  // session "none" has no IDE connection: the writers' sends fail at once
    struct Case {
        std::string args;
        bool vond;
        std::optional<std::string> content;  // the streamed content, or nothing done
    } cases[] = {
        {R"({"file_path":"/w/a1","rewrite":false,"content":"x"})", true, "x"},
        {R"({"content":"x","file_path":"/w/a2","rewrite":false})", true, std::nullopt},
        {R"({"file_path":"/w/a3","rewrite":false,"content":"x"})", false, std::nullopt},
        {R"({"file_path":"/w/a4","content":"x"})", true, std::nullopt},
        {R"({"file_path":"/w/a5","rewrite":null,"content":"x"})", true, std::nullopt},
        {R"({"file_path":"/w/a6","rewrite":"false","content":"x"})", true, std::nullopt},
        {R"({"file_path":"/w/a7","rewrite":true,"content":"x"})", true, std::nullopt},
        {R"({"file_path":"/w/a8","rewrite":false,"content":""})", true, std::nullopt},
        {R"({"file_path":"/w/a9","rewrite":false,"text":"t"})", true, "t"},
        {R"({"file_path":"/w/b1","rewrite":false,"content":"c","text":"t"})", true, "c"},
        {R"({"file_path":"/w/b2","rewrite":false,"content":{"a":1,"b":[2,3],"c":{}}})", true,
         "{\n  \"a\": 1,\n  \"b\": [\n    2,\n    3\n  ],\n  \"c\": {}\n}"},
        {R"({"file_path":"bad:/w/b3","rewrite":false,"content":"x"})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto ctx = env.context("none", "c1", c.vond);
        auto out = env.frame(ctx, c.args, stage_in_progress);
        ASSERT_EQ(out.has_value(), c.content.has_value()) << c.args;
        if (out) {
            EXPECT_EQ(out->second, *c.content) << c.args;
        }
        auto path = std::string(bj::parse(c.args).at("file_path").as_string());
        EXPECT_EQ(kv(*ctx, "write_file_toolcall_latest_content:c1:" + path), c.content) << c.args;
    }
    // without the mode and rewrite tests
    auto ctx = env.context("none", "c2", false);
    EXPECT_TRUE(test::run(stream_write_ungated(*env.tool, ctx, bj::parse(R"({"file_path":"/w/u","content":"x"})"),
                                               std::string(stage_in_progress))));
    EXPECT_FALSE(test::run(stream_write_ungated(*env.tool, ctx, bj::value("text"), std::string(stage_in_progress))));
}

TEST(StreamWrite, SnapshotsAndKeysOfAStreamedCall) {
    Env env;
    env.files->files["/home/u/old.txt"] = {"before", std::nullopt};
    const std::string args = R"({"file_path":"~/old.txt","rewrite":false,"content":")";

    auto ctx = env.context("none", "c1");
    EXPECT_TRUE(env.frame(ctx, args + R"(a"})", stage_in_progress));
    EXPECT_EQ(kv(*ctx, "write_file_toolcall_file_exists:c1:~/old.txt"), "1");
    EXPECT_EQ(kv(*ctx, "write_file_toolcall_old_content:c1:~/old.txt"), "before");
    EXPECT_EQ(kv(*ctx, "write_file_toolcall_in_progress_first_flag:c1:~/old.txt"), "");

    *env.now += 150;  // inside the window: dropped
    EXPECT_FALSE(env.frame(ctx, args + R"(ab"})", stage_in_progress));
    EXPECT_EQ(kv(*ctx, "write_file_toolcall_latest_content:c1:~/old.txt"), "a");
    *env.now += 50;  // 200 ms after the admitted frame
    (void)env.frame(ctx, args + R"(abc"})", stage_in_progress);
    EXPECT_EQ(kv(*ctx, "write_file_toolcall_latest_content:c1:~/old.txt"), "abc");

    // a finished frame right away is not throttled; a failed finished snapshot is tried again
    env.snapshots->failures_left = 1;
    EXPECT_TRUE(env.frame(ctx, args + R"(abcd"})", stage_finished));
    EXPECT_FALSE(kv(*ctx, "write_file_toolcall_finished_snapshot:c1:~/old.txt"));
    (void)env.frame(ctx, args + R"(abcd"})", stage_finished);
    EXPECT_EQ(kv(*ctx, "write_file_toolcall_finished_snapshot:c1:~/old.txt"), "1");
    (void)env.frame(ctx, args + R"(abcd"})", stage_finished);  // no third snapshot

    // a new file whose only frame is the finished one: both snapshots, Added, no old content
    auto fresh = env.context("none", "c2");
    EXPECT_TRUE(env.frame(fresh, R"({"file_path":"/w/new.txt","rewrite":false,"content":"n"})", stage_finished));
    EXPECT_EQ(kv(*fresh, "write_file_toolcall_file_exists:c2:/w/new.txt"), "0");
    EXPECT_FALSE(kv(*fresh, "write_file_toolcall_old_content:c2:/w/new.txt"));

    std::lock_guard lock(env.snapshots->mutex);
    std::vector<std::string> seen;
    for (const auto& f : env.snapshots->files)
        seen.push_back(f.file_path + " " + f.file_action + " " + f.current_content + " -> " + f.new_content);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "/home/u/old.txt modified before -> a",     // first frame
                        "/home/u/old.txt modified before -> abcd",  // finished, second try
                        "/w/new.txt added  -> n",
                        "/w/new.txt added  -> n",
                    }));
}

std::string sent_args(const HostCall& call) { return std::string(call.request.at("args").at(0).as_string()); }

TEST(StreamWrite, TheWriterSendsOnlyTheNewestWholeContent) {
    Env env;
    connect_session(901, "s901");
    const std::string path = "/w/stream.txt";
    auto frame_with = [&](std::shared_ptr<ToolcallContext> ctx, const std::string& content, std::string_view stage) {
        *env.now += 250;
        return env.frame(ctx, R"({"file_path":")" + path + R"(","rewrite":false,"content":")" + content + R"("})", stage);
    };
    auto ctx = env.context("s901", "c1");
    auto first = frame_with(ctx, "A", stage_in_progress);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, path);
    auto write_a = next_call(901);
    ASSERT_TRUE(write_a);
    EXPECT_EQ(write_a->request.at("command_id"), "kesto.common.commands.tooling.writeSSEFile");
    EXPECT_EQ(sent_args(*write_a),
              R"({"filePath":"/w/stream.txt","content":"A","forceSave":true,"signal":"in-progress",)"
              R"("callContext":{"chatModel":"","chatType":"builder","sessionId":"chat-1","messageId":"m1",)"
              R"("currentRound":null,"callId":"c1","hasFolder":false,"applyModelName":""},)"
              R"("allowOutsideWorkspace":false,"chatSessionId":"chat-1"})");

    // while A is in flight, two newer contents arrive; the running writer picks up the newest
    EXPECT_FALSE(frame_with(ctx, "AB", stage_in_progress));
    EXPECT_FALSE(frame_with(ctx, "ABC", stage_in_progress));
    answer(901, write_a->id, command_reply(R"({"code":0})"));
    auto write_abc = next_call(901);
    ASSERT_TRUE(write_abc);
    EXPECT_EQ(bj::parse(sent_args(*write_abc)).at("content"), "ABC");
    answer(901, write_abc->id, command_reply(R"({"code":4011,"errorMessage":"disk full"})"));  // ignored

    // the final frame goes out with the finished signal, and afterwards nothing is left for the path
    EXPECT_TRUE(frame_with(ctx, "ABCD", stage_finished));
    auto write_final = next_call(901);
    ASSERT_TRUE(write_final);
    EXPECT_EQ(bj::parse(sent_args(*write_final)).at("content"), "ABCD");
    EXPECT_EQ(bj::parse(sent_args(*write_final)).at("signal"), "finished");
    answer(901, write_final->id, command_reply(R"({"code":0})"));
    EXPECT_TRUE(stream_writer_tasks().wait_idle(std::chrono::seconds(10)));
    EXPECT_FALSE(stream_write_mailbox().contains(path));
    EXPECT_TRUE(nothing_written(901, 300ms));
}

TEST(StreamWrite, TheDefaultHandlersAreTheTwoWriteTools) {
    auto& table = default_streaming_handlers();
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.contains("write_to_file"));
    EXPECT_TRUE(table.contains("write_to_product_document"));

    // kind 2 runs the default event and touches nothing; kind 1 streams the frame
    Env env;
    auto ctx = env.context("none", "c7");
    const bj::value args = bj::parse(R"({"file_path":"/w/k.txt","rewrite":false,"content":"k"})");
    ASSERT_TRUE(test::run(env.tool->lifecycle_dispatch(ctx, 2, args, nullptr)));
    EXPECT_FALSE(kv(*ctx, "write_file_toolcall_latest_content:c7:/w/k.txt"));
    ASSERT_TRUE(test::run(env.tool->lifecycle_dispatch(ctx, 1, args, nullptr)));
    EXPECT_EQ(kv(*ctx, "write_file_toolcall_latest_content:c7:/w/k.txt"), "k");
    ASSERT_TRUE(test::run(env.tool->lifecycle_dispatch(ctx, 4, args, nullptr)));
    EXPECT_EQ(kv(*ctx, "write_file_toolcall_finished_snapshot:c7:/w/k.txt"), "1");
}

}  // namespace
}  // namespace corvo::toolcall
