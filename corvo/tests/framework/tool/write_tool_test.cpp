/*
 * Runs write tool calls against a scripted environment and checks which commands reach it, in what
 * order, and what the caller gets back. A fixture test sets the fake's result fields, makes a
 * call, then compares the log and the returned change. A normal call reads the file, counts the
 * diff, records the snapshot and applies the change; a streamed one takes the stream entry and
 * finishes the file after the read, and has no apply. A failing step ends the sequence, and a
 * failed apply is followed by a rollback. The log grows across the calls of one test, so a test
 * that compares it twice has to clear it in between.
 */
#include "domain/agent_v3/tools/write_tool.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::FileAction;
using framework::tool::ToolContext;
using framework::tool::ToolError;

template <class T>
T write_tool_run(boost::asio::awaitable<T> a) {
    // The coroutine runs on the shared task runtime while the calling thread blocks in get(),
    // which also rethrows what the coroutine threw. Don't call this from a thread of that runtime:
    // it could wait for work that it should be doing itself.
    return boost::asio::co_spawn(base::task_runtime().io(), std::move(a), boost::asio::use_future).get();
}

// The IDE, the snapshot and the stream content map of one call, scripted; every command it
// receives is written to `log`.
class FakeEnvironment final : public WriteToolEnvironment {
public:
    bool streamed = false;
    // While this is empty, resolve_path gives the path back unchanged.
    std::string resolved_prefix;  // prepended to the path
    // A test that sets nothing works on a file that isn't there, so its call takes the creating
    // route.
    std::expected<std::string, FileReadError> file = std::unexpected(FileReadError{FileReadError::Kind::not_found, ""});
    // The outer optional says whether the call has a stream entry at all. The inner one holds the
    // file's text from before the stream, or nothing when the file did not exist then.
    std::optional<std::optional<std::string>> stream_entry;
    // A default-made expected<void> is a success, so this step and the two below succeed until a
    // test assigns an error.
    std::expected<void, std::string> finish_result;
    std::expected<void, std::string> snapshot_result;
    std::expected<void, std::string> apply_result;
    // streamed_writing, resolve_path and can_show_diff add no line here, so the expected logs say
    // nothing about them.
    std::vector<std::string> log;
    // Kept apart from the returned change because the two can differ: a streamed write may be
    // recorded as added and still be returned as modified.
    std::vector<FileAction> snapshot_actions;

    bool streamed_writing() const override { return streamed; }
    boost::asio::awaitable<std::expected<std::string, ToolError>> resolve_path(std::string path) override {
        co_return resolved_prefix + path;
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string path) override {
        log.push_back("read " + path);
        co_return file;
    }
    std::optional<std::optional<std::string>> take_stream_entry() override {
        log.push_back("take entry");
        // Taking the entry empties it, so a test can tell from a still filled stream_entry that
        // the tool never asked for it.
        return std::exchange(stream_entry, std::nullopt);
    }
    boost::asio::awaitable<std::expected<void, std::string>> finish_streamed_file(std::string path,
                                                                                  std::string content) override {
        log.push_back("finish " + path + " " + content);
        co_return finish_result;
    }
    // Counts a line per "\n" of each side.
    boost::asio::awaitable<void> file_diff_count(framework::tool::FileToolcallDataChange& change) override {
        log.push_back("diff count");
        // Not a real diff, just newline counts: "before\n" replaced by "after\nand more\n" gives 2
        // inserted and 1 deleted.
        change.diff_info.insert_line_count = static_cast<std::uint64_t>(std::count(change.new_content.begin(), change.new_content.end(), '\n'));
        change.diff_info.delete_line_count = static_cast<std::uint64_t>(std::count(change.old_content.begin(), change.old_content.end(), '\n'));
        co_return;
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<framework::tool::FileToolcallDataChange> changes) override {
        log.push_back("snapshot");
        for (const auto& c : changes) snapshot_actions.push_back(c.file_action);
        co_return snapshot_result;
    }
    boost::asio::awaitable<void> rollback_snapshot() override {
        log.push_back("rollback");
        co_return;
    }
    boost::asio::awaitable<std::expected<void, std::string>> apply_change(
        framework::tool::FileToolcallDataChange& change) override {
        log.push_back("apply " + change.file_path);
        // The mark is set through the reference and only on success, so finding "none" in a result
        // shows that the applied change is the one returned.
        if (apply_result) change.linter_error = "none";
        co_return apply_result;
    }
    boost::asio::awaitable<bool> can_show_diff(std::string) override { co_return true; }
};

class WriteToolCall : public ::testing::Test {
protected:
    // The default arguments put file_path first, as the streamed route needs. Their values, "a"
    // and "c", differ from the params the tests pass, so a log line such as "finish a.txt all"
    // shows that path and content come from the params.
    std::expected<WriteOutput, ToolError> call(std::optional<WriteParams> params,
                                               bj::value streamed_args = bj::object{{"file_path", "a"}, {"content", "c"}}) {
        ToolContext context;
        context.tool_slot_set(std::move(streamed_args));
        return write_tool_run(tool.call(std::move(context), std::move(params)));
    }
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    // The factory reads env when it is called, and the tool gets the same object the test holds.
    // Results changed between two calls therefore take effect in the second.
    WriteTool tool{"writes a file", bj::object{}, [this](const ToolContext&) { return env; }};
};

// Absent params and an empty path are refused with different texts, and the log stays empty: not
// even the read is made.
TEST_F(WriteToolCall, ParametersAreCheckedBeforeAnythingHappens) {
    auto none = call(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "invalid argument error: params is invalid");
    auto empty = call(WriteParams{"", "text"});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "invalid argument error: file_path is empty");
    EXPECT_TRUE(env->log.empty());
}

TEST_F(WriteToolCall, AMissingFileIsCreatedAndAnExistingOneModified) {
    // Empty content is a valid write; it creates an empty file.
    auto created = call(WriteParams{"a.txt", ""});
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_EQ(created->data.changes.size(), 1u);
    const auto& added = created->data.changes[0];
    EXPECT_EQ(added.file_action, FileAction::added);
    EXPECT_EQ(added.old_content, "");
    EXPECT_EQ(added.new_content, "");
    EXPECT_EQ(added.linter_error, std::optional<std::string>("none"));
    EXPECT_EQ(created->data.can_show_diff, std::optional<bool>(true));
    // The snapshot comes before the apply, so a change that can't be recorded is never made.
    EXPECT_EQ(env->log, (std::vector<std::string>{"read a.txt", "diff count", "snapshot", "apply a.txt"}));

    env->file = std::string("before\n");
    auto modified = call(WriteParams{"a.txt", "after\nand more\n"});
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->data.changes[0].file_action, FileAction::modified);
    EXPECT_EQ(modified->data.changes[0].old_content, "before\n");
    // The written change carries its line counts, streamed or not.
    EXPECT_EQ(json::to_json_text(*modified),
              R"({"status":"success","error_message":"","data":{"can_show_diff":true,"changes":[{"file_path":"a.txt",)"
              R"("rename_file_path":null,"file_action":"modified","old_content":"before\n","new_content":"after\nand more\n",)"
              R"("diff_info":{"insert_line_count":2,"delete_line_count":1,"replaceable_blocks":null},)"
              R"("apply_model_name":null,"linter_error":"none","linter_error_result":null,)"
              R"("old_diagnostic_result":null,"new_diagnostic_result":null}]},"render":null,"is_truncated":null,)"
              R"("interrupt":null,"images":null})");
}

// Only not_found means a new file. On another read error the call stops after the read; going on
// would record an existing file as added.
TEST_F(WriteToolCall, AFileThatCannotBeReadIsNeverTreatedAsNew) {
    env->file = std::unexpected(FileReadError{FileReadError::Kind::other, "permission denied"});
    auto result = call(WriteParams{"a.txt", "after"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "permission denied");
    // The read error's text is passed on as it came, without the "invalid argument error" prefix
    // that refused parameters get.
    EXPECT_TRUE(std::holds_alternative<framework::core::tool_error::RawError>(result.error()));
    EXPECT_EQ(env->log, (std::vector<std::string>{"read a.txt"}));
}

TEST_F(WriteToolCall, AResolvedPathKeepsTheGivenOneForDisplay) {
    env->resolved_prefix = "/ws/";
    auto result = call(WriteParams{"a.txt", "x"});
    ASSERT_TRUE(result);
    const auto& change = result->data.changes[0];
    EXPECT_EQ(change.file_path, "/ws/a.txt");
    EXPECT_EQ(change.display_path, std::optional<std::string>("a.txt"));
    // In JSON the given path takes the place of the resolved one: file_path holds "/ws/a.txt" but
    // is written as "a.txt".
    EXPECT_EQ(json::encode(change).at("file_path"), "a.txt");
    env->resolved_prefix.clear();
    // Here the resolved path equals the given one, so no display path is stored.
    EXPECT_FALSE(call(WriteParams{"a.txt", "x"})->data.changes[0].display_path);
}

TEST_F(WriteToolCall, AStreamedWriteIsFinishedInsteadOfApplied) {
    env->streamed = true;
    // By the time of the read the stream has already written to the file, so the text found isn't
    // the old content.
    env->file = std::string("streamed so far");
    env->stream_entry = std::optional<std::string>();  // the file did not exist before the stream
    auto result = call(WriteParams{"a.txt", "all"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(env->log, (std::vector<std::string>{"read a.txt", "take entry", "finish a.txt all", "diff count",
                                                  "snapshot"}));
    // the snapshot records what the file was before the stream; the result what the read found
    EXPECT_EQ(env->snapshot_actions, std::vector<FileAction>{FileAction::added});
    EXPECT_EQ(result->data.changes[0].file_action, FileAction::modified);
    // The old content comes from the stream entry, where the file did not exist, and not from the
    // "streamed so far" that was read.
    EXPECT_EQ(result->data.changes[0].old_content, "");
}

TEST_F(WriteToolCall, AFailedFinalStreamedWriteIsReported) {
    // No stream entry is set, yet the finish is still issued; its failure ends the call before the
    // diff count and the snapshot.
    env->streamed = true;
    env->finish_result = std::unexpected(std::string("disk full"));
    auto result = call(WriteParams{"a.txt", "all"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "disk full");
    EXPECT_EQ(env->log, (std::vector<std::string>{"read a.txt", "take entry", "finish a.txt all"}));
}

TEST_F(WriteToolCall, ContentStreamedBeforeThePathIsAppliedNormally) {
    // Streaming is on, but content comes before file_path in the arguments, so the call takes the
    // normal route through apply.
    env->streamed = true;
    env->stream_entry = std::optional<std::string>("old");
    auto result = call(WriteParams{"a.txt", "c"}, bj::object{{"content", "c"}, {"file_path", "a.txt"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(env->log, (std::vector<std::string>{"read a.txt", "diff count", "snapshot", "apply a.txt"}));
    EXPECT_TRUE(env->stream_entry);  // left in place
}

TEST_F(WriteToolCall, SnapshotAndApplyFailures) {
    env->snapshot_result = std::unexpected(std::string("snapshot store closed"));
    auto unrecorded = call(WriteParams{"a.txt", "c"});
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ(unrecorded.error().text(), "snapshot store closed");
    // Nothing was applied, so there is no rollback either.
    EXPECT_EQ(env->log, (std::vector<std::string>{"read a.txt", "diff count", "snapshot"}));

    env->log.clear();
    // Assigning {} turns the snapshot step back into a success, so the second call gets as far as
    // the apply.
    env->snapshot_result = {};
    env->apply_result = std::unexpected(std::string("IDE refused the edit"));
    auto unapplied = call(WriteParams{"a.txt", "c"});
    ASSERT_FALSE(unapplied);
    EXPECT_EQ(unapplied.error().text(), "IDE refused the edit");
    // The snapshot was already recorded when the apply failed, which is why a rollback has to
    // follow.
    EXPECT_EQ(env->log, (std::vector<std::string>{"read a.txt", "diff count", "snapshot", "apply a.txt", "rollback"}));
}

// What follows file_path may have another name, as the "text" row shows, but something must
// follow: file_path alone is not in order. Values that aren't objects, null included, count as in
// order.
TEST(WriteArgsInOrder, ThePathMustComeBeforeTheContent) {
    struct Case {
        bj::value args;
        bool in_order;
    } cases[] = {
        {bj::object{{"file_path", "a"}, {"content", "c"}}, true},
        {bj::object{{"file_path", "a"}, {"text", "c"}}, true},
        {bj::object{{"content", "c"}, {"file_path", "a"}}, false},
        {bj::object{{"content", "c"}}, false},
        {bj::object{{"file_path", "a"}}, false},
        {bj::value("not an object"), true},
        {nullptr, true},
    };
    for (const auto& c : cases) EXPECT_EQ(write_args_in_order(c.args), c.in_order) << json::to_text(c.args);
}

}  // namespace
}  // namespace corvo::agent_v3::tools
