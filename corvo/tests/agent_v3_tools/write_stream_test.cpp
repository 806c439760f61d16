// The v3 Write tool's streamed frames, its first-frame contents, its text for the model and its
// stored form without file texts.
#include "domain/agent_v3/tools/write_tool.hpp"

#include "../agent_v3/tools/tool_test_support.hpp"

#include <boost/asio/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::FileAction;
using framework::tool::ToolContext;
using framework::tool::ToolError;
using testing::run;

// Holds the tool's surroundings in memory. Steps that these tests do not examine succeed without
// effect, so what is left to observe is the frames, the file reads and the first-frame store.
class StreamEnvironment final : public WriteToolEnvironment {
public:
    bool vond = true;
    std::string id = "call-1";
    std::vector<std::string> folders = {"/w"};
    std::map<std::string, std::string> files;
    std::vector<std::string> frames;

    // With false, call_stream returns without pulling a snapshot, which the tests see as a read
    // count of 0.
    bool streamed_writing() const override { return vond; }
    boost::asio::awaitable<std::expected<std::string, ToolError>> resolve_path(std::string p) override { co_return p; }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string p) override {
        if (auto f = files.find(p); f != files.end()) co_return f->second;
        // The not_found kind tells the tool that the file is new, which it records as an entry
        // without text instead of failing.
        co_return std::unexpected(FileReadError{FileReadError::Kind::not_found, "missing"});
    }
    // The two optionals answer different questions: an empty outer one means no frame was recorded
    // for this id, an empty inner one means the file did not exist at the first frame. Taking the
    // entry also removes it.
    std::optional<std::optional<std::string>> take_stream_entry() override { return first_frame_contents().take(id); }
    boost::asio::awaitable<std::expected<void, std::string>> finish_streamed_file(std::string, std::string) override {
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> file_diff_count(framework::tool::FileToolcallDataChange&) override { co_return; }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<framework::tool::FileToolcallDataChange>) override {
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> rollback_snapshot() override { co_return; }
    boost::asio::awaitable<std::expected<void, std::string>> apply_change(framework::tool::FileToolcallDataChange&) override {
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<bool> can_show_diff(std::string) override { co_return true; }
    std::string call_id() const override { return id; }
    std::vector<std::string> workspace_folders() const override { return folders; }
    boost::asio::awaitable<void> write_frame(std::string path, std::string content) override {
        // The frame is logged but files stays as it was, so a test that needs the effect of a
        // frame on disk must change files by hand.
        frames.push_back(path + "=" + content);
        co_return;
    }
};

// Argument snapshots as the model streams them.
class Snapshots final : public framework::tool::ArgumentStream {
public:
    // `read` counts the snapshots taken; it outlives the stream, which the tool destroys when done.
    Snapshots(std::vector<std::string> texts, int& read) : read(read) {
        // Parsing keeps the order of the keys, which matters here: the tool treats content that
        // comes before the path differently.
        for (auto& t : texts) queue.push_back(bj::parse(t));
    }
    std::deque<bj::value> queue;
    int& read;
    bool cancelled_at_end = false;  // the reply is stopped after the last snapshot
    boost::asio::awaitable<std::optional<framework::tool::ArgumentSnapshot>> next() override {
        // The throw waits until the queue is empty, so the frames before the stop are still
        // handled. operation_aborted is the error Asio itself gives to a cancelled operation.
        if (queue.empty() && cancelled_at_end)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (queue.empty()) co_return std::nullopt;
        ++read;
        // The id equals the default id of StreamEnvironment, so the stream and the environment
        // speak of the same call.
        framework::tool::ArgumentSnapshot snapshot{"call-1", "Write", queue.front()};
        queue.pop_front();
        co_return snapshot;
    }
};

// Runs one tool against one environment over several streams and calls. The factory captures this
// and reads env when it is called, so the object must stay where it was built.
struct Streamed {
    std::shared_ptr<StreamEnvironment> env = std::make_shared<StreamEnvironment>();
    WriteTool tool{"write", bj::object(), [this](const ToolContext&) { return std::shared_ptr<WriteToolEnvironment>(env); }};
    // Returns how many snapshots the tool pulled. Each stream gets a fresh ToolContext, so what
    // carries over to a later call is the environment and the first-frame store.
    int stream(std::vector<std::string> snapshots, bool cancelled = false) {
        ToolContext context;
        int read = 0;
        auto source = std::make_unique<Snapshots>(std::move(snapshots), read);
        source->cancelled_at_end = cancelled;
        if (cancelled) {
            framework::tool::ParamStream<WriteParams> params(context, std::move(source));
            // A stop must leave call_stream as an exception; turning it into an ordinary tool
            // error would hide the cancellation from the caller.
            EXPECT_THROW(run(tool.call_stream(context, std::move(params))), boost::system::system_error);
            return read;
        }
        framework::tool::ParamStream<WriteParams> params(context, std::move(source));
        EXPECT_TRUE(run(tool.call_stream(context, std::move(params))));
        return read;
    }
};

TEST(WriteStream, FramesAreWrittenOnlyInVondModeWithThePathFirstInsideTheWorkspace) {
    {
        Streamed s;
        s.env->files["/w/a.txt"] = "before";
        s.stream({R"({"file_path":"/w/a.txt","content":"x"})", R"({"file_path":"/w/a.txt","content":"xy"})"});
        EXPECT_EQ(s.env->frames, (std::vector<std::string>{"/w/a.txt=x", "/w/a.txt=xy"}));
        // The second frame did not replace the entry: it still holds the text from before the
        // first. Taking it also clears the store, which the following blocks share because they
        // use the same call id.
        EXPECT_EQ(first_frame_contents().take("call-1"), std::optional<std::optional<std::string>>("before"));
    }
    {
        Streamed s;  // vond mode off: the stream is not read
        s.env->vond = false;
        EXPECT_EQ(s.stream({R"({"file_path":"/w/a.txt","content":"x"})"}), 0);
        EXPECT_TRUE(s.env->frames.empty());
    }
    {
        Streamed s;  // content before the path: nothing streamed
        s.stream({R"({"content":"x","file_path":"/w/a.txt"})"});
        EXPECT_TRUE(s.env->frames.empty());
        EXPECT_FALSE(first_frame_contents().contains("call-1"));
    }
    // The last two begin with /w/ yet resolve to /elsewhere/a.txt and /a.txt, so comparing the raw
    // prefix would let them through. The path has to be normalized before it is compared.
    for (const char* outside : {"/elsewhere/a.txt", "/w/../elsewhere/a.txt", "/w/sub/../../a.txt"}) {
        SCOPED_TRACE(outside);
        Streamed s;  // outside the workspace, also through ".."
        s.stream({R"({"file_path":")" + std::string(outside) + R"(","content":"x"})"});
        EXPECT_TRUE(s.env->frames.empty());
    }
    {
        Streamed s;  // "text" counts as content; a new file leaves an empty entry; no folders: all inside
        s.env->folders.clear();
        s.stream({R"({"file_path":"/n/new.txt","text":"t"})"});
        EXPECT_EQ(s.env->frames, (std::vector<std::string>{"/n/new.txt=t"}));
        // std::in_place builds a filled outer optional around an empty inner one, meaning
        // "recorded, and the file was absent". A plain std::nullopt would mean that nothing was
        // recorded.
        EXPECT_EQ(first_frame_contents().take("call-1"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
    }
    {
        Streamed s;  // the final call takes the first frame's content as the text from before
        s.env->files["/w/b.txt"] = "old";
        s.stream({R"({"file_path":"/w/b.txt","content":"n"})"});
        // From here a fresh read would give "n", the tool's own partial text. The call must report
        // "old", which it can get just from the first-frame entry.
        s.env->files["/w/b.txt"] = "n";  // the frames already wrote it
        ToolContext context;
        context.tool_slot_set(bj::parse(R"({"file_path":"/w/b.txt","content":"new"})"));
        auto out = run(s.tool.call(context, WriteParams{"/w/b.txt", "new"}));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data.changes.at(0).old_content, "old");
        EXPECT_FALSE(first_frame_contents().contains("call-1"));
    }
}

// A call whose stream ends without reaching the call body leaves no first-frame content behind,
// and a later call with the same id records its own file's text from before.
TEST(WriteStream, ACallThatNeverReachesItsBodyLeavesNoFirstFrameContent) {
    const std::string frame = R"({"file_path":"/w/a.txt","content":"x"})";
    {
        Streamed s;  // the reply is stopped while the arguments stream
        s.env->files["/w/a.txt"] = "a-before";
        s.stream({frame}, true);
        // One frame went out before the stop, so an entry had been made and the next check shows
        // that it was removed while the exception passed through.
        EXPECT_EQ(s.env->frames.size(), 1u);
        EXPECT_FALSE(first_frame_contents().contains("call-1"));
    }
    {
        Streamed s;  // the reply ends with the model's error: no body follows
        s.env->files["/w/a.txt"] = "a-before";
        s.stream({frame});
        // Without this check the one at the end could pass simply because no entry was ever made.
        ASSERT_TRUE(first_frame_contents().contains("call-1"));
        // After a model error this runs in place of call, so it has to drop the entry that call
        // would have taken.
        auto after = run(s.tool.call_after_error(ToolContext(), WriteParams{"/w/a.txt", "x"},
                                                 framework::tool::LLMError::stream_timeout()));
        EXPECT_FALSE(after);
        EXPECT_FALSE(first_frame_contents().contains("call-1"));
    }
    {
        Streamed s;  // an earlier call with the same id streamed another file and then stopped
        s.env->files["/w/a.txt"] = "a-before";
        s.env->files["/w/b.txt"] = "b-before";
        s.stream({frame});
        // Same id, other file: the first frame of this stream must replace the entry left for
        // /w/a.txt. If the old entry were kept, the call below would report "a-before" as the old
        // text of /w/b.txt.
        s.stream({R"({"file_path":"/w/b.txt","content":"y"})"});
        s.env->files["/w/b.txt"] = "y";
        ToolContext context;
        context.tool_slot_set(bj::parse(R"({"file_path":"/w/b.txt","content":"y2"})"));
        auto out = run(s.tool.call(context, WriteParams{"/w/b.txt", "y2"}));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data.changes.at(0).old_content, "b-before");
        EXPECT_FALSE(first_frame_contents().contains("call-1"));
    }
}

TEST(WriteTool, TextForTheModelAndStoredForm) {
    WriteOutput output;
    framework::tool::FileToolcallDataChange change;
    change.file_path = "/w/a.txt";
    change.file_action = FileAction::added;
    change.old_content = "o";
    change.new_content = "l1\nl2\n";
    output.data.changes.push_back(change);
    // A new file is answered with its path alone; the snippet is reserved for modified files.
    EXPECT_EQ(write_result_text(WriteParams{"/w/a.txt", ""}, output), "File created successfully at: /w/a.txt");
    output.data.changes[0].file_action = FileAction::modified;
    // Line numbers are right-aligned to six columns and followed by an arrow. The text ends in a
    // newline, so "l1\nl2\n" shows a third, empty line.
    EXPECT_EQ(write_result_text(std::nullopt, output),
              "The file /w/a.txt has been updated. Here's the result of running `cat -n` on a snippet of the edited "
              "file:\n     1\u2192l1\n     2\u2192l2\n     3\u2192");
    std::string many;
    for (int i = 0; i < 16001; ++i) many += "x\n";
    // Without this the final newline would count as one more empty line, giving 16002.
    many.pop_back();  // 16001 lines
    output.data.changes[0].new_content = many;
    EXPECT_TRUE(write_result_text(std::nullopt, output).ends_with(" 16000\u2192x\n<response clipped>"));
    // The text now ends in "x\nx", so cutting two characters removes exactly one line. At 16000
    // lines nothing is clipped; the note above appears from 16001 on.
    many.resize(many.size() - 2);  // 16000 lines
    output.data.changes[0].new_content = many;
    EXPECT_TRUE(write_result_text(std::nullopt, output).ends_with(" 16000\u2192x"));

    // The skipped status wins over the file action, which is still modified here. The path comes
    // from the parameters, so without them the text falls back to a general sentence.
    output.status = framework::tool::ToolcallStatus::skipped;
    EXPECT_EQ(write_result_text(WriteParams{"/w/a.txt", ""}, output),
              "\n<toolcall_skipped_note>\nThe write operation to file '/w/a.txt' is skipped by user, the user does not "
              "want to modify this file and you MUST not write to this file in next steps.\n</toolcall_skipped_note>\n");
    EXPECT_EQ(write_result_text(std::nullopt, output), "The operation is skipped by user.");
    output.status = framework::tool::ToolcallStatus::success;
    output.data.changes.clear();
    // Success without any change has nothing to report and gives empty text, not an error.
    EXPECT_EQ(write_result_text(std::nullopt, output), "");

    // The edits above went to the copy inside output, so change still holds "o" and "l1\nl2\n".
    // The stored form has real texts to blank out.
    output.data.changes.push_back(change);
    // An empty environment factory is enough, because building the stored form does not call it.
    WriteTool tool("write", bj::object(), {});
    const bj::value stored = tool.result_to_json(output);
    EXPECT_EQ(stored.at("data").at("changes").at(0).at("old_content"), "");
    EXPECT_EQ(stored.at("data").at("changes").at(0).at("new_content"), "");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
