/*
 * Drives the adapter around a scripted v3 tool and checks what passes each way: JSON arguments
 * become typed parameters, the typed result goes back as JSON or text, and partial arguments
 * arrive as a stream. Tests set the tool's outcome before a call and read what it recorded
 * afterwards. Stream tests send lifecycle events by kind: 1 delivers a snapshot and opens a stream
 * if the call has none, 0 brings the complete arguments and closes it, and 2 and 4 close it
 * without arguments.
 */
#include "domain/toolcall/v3_adapter/v3_tool_adapter.hpp"

#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace corvo::toolcall::v3_adapter {
namespace {

namespace bj = boost::json;
namespace ft = framework::tool;
using test::run;

// Has one required and one optional member, and the tests need both: an object without file_path
// doesn't read, one without limit does.
struct PathParams {
    std::string file_path;
    std::optional<std::int32_t> limit;
    bool operator==(const PathParams&) const = default;
};
CORVO_JSON_RECORD(PathParams, (), (file_path, limit))
constexpr json::RecordOptions corvo_json_options(const PathParams*) { return {.null_for_absent = true}; }
CORVO_TOOL_PARAMS(PathParams, "test::PathParams")

struct TextData {
    std::string content;
    std::vector<std::string> lines;
};
CORVO_JSON_RECORD(TextData, (), (content, lines))

using TextOutput = ft::ToolcallResult<TextData>;

// A v3 tool whose outcome each test chooses; it keeps what the wrapper handed it.
class ScriptedTool final : public ft::TypedTool<PathParams, TextOutput> {
public:
    std::optional<ft::ToolError> fail;
    ft::ToolcallStatus status = ft::ToolcallStatus::success;
    std::optional<std::string> format_fails;
    bool format_object = false;
    // Leaves the stream after the first snapshot, while others may still be on their way.
    bool stream_ends_early = false;
    std::optional<std::string> stream_fails;

    // The recording members are mutable because the tool's methods are const. call and call_stream
    // write them under this mutex, since a stream runs as a task of its own beside the test.
    mutable std::mutex mutex;
    mutable std::optional<PathParams> seen;
    mutable bj::value seen_arguments;
    mutable std::optional<AdaptedCall> seen_call;
    mutable SharedToolcallContext seen_context;
    mutable std::optional<TextOutput> formatted;
    mutable std::vector<std::vector<PathParams>> streams;
    mutable std::atomic<int> streams_ended{0};
    mutable std::condition_variable ended;

    std::string name() const override { return "Read"; }
    std::string description() const override { return "reads"; }
    bj::value parameters() const override { return bj::object{{"type", "object"}}; }

    boost::asio::awaitable<std::expected<TextOutput, ft::ToolError>> call(ft::ToolContext context,
                                                                          std::optional<PathParams> params) const override {
        {
            std::lock_guard lock(mutex);
            seen = params;
            // The slot holds the arguments as the model sent them, so keys that PathParams doesn't
            // know are still visible here. The call facts come as a pointer that can be null, and
            // then seen_call stays empty.
            seen_arguments = context.tool_slot_get();
            if (const auto* call = adapted_call(context)) seen_call = *call;
            seen_context = attached_tool_call_context(context);
        }
        if (fail) co_return std::unexpected(*fail);
        TextOutput out;
        out.status = status;
        if (status == ft::ToolcallStatus::failed) out.error_message = "no such file";
        out.data.content = params ? params->file_path : "";
        out.data.lines = {"a", "b"};
        co_return out;
    }

    boost::asio::awaitable<std::expected<bj::value, std::string>> format_result(ft::ToolContext,
                                                                                 std::optional<PathParams> params,
                                                                                 TextOutput output) const override {
        formatted = output;
        if (format_fails) co_return std::unexpected(*format_fails);
        if (format_object) co_return bj::value(bj::object{{"x", 1}});
        // The dash stands for no parameters at all, which lets a test see that null arguments
        // arrive as a default record: that gives [] and not [-].
        co_return bj::value(bj::string("[" + (params ? params->file_path : "-") + "] " + output.data.content));
    }

    // Records without file texts.
    bj::value result_to_json(TextOutput output) const override {
        bj::value v = json::encode(output);
        // The empty data makes this form differ from a plain encoding, so a test can tell which of
        // the two was used.
        v.as_object()["data"] = bj::object{};
        return v;
    }

    boost::asio::awaitable<std::expected<void, ft::ToolError>> call_stream(
        ft::ToolContext, ft::ParamStream<PathParams> params) const override {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            // The position is kept, not a reference: another stream can start while this one
            // waits, and growing the outer vector may move its elements.
            index = streams.size();
            streams.emplace_back();
        }
        for (;;) {
            // The mutex is taken anew for each snapshot and not held across this wait, where the
            // coroutine is suspended and others may need it.
            std::optional<PathParams> next = co_await params.next();
            if (!next) break;
            {
                std::lock_guard lock(mutex);
                streams[index].push_back(*next);
            }
            if (stream_ends_early) break;
        }
        {
            std::lock_guard lock(mutex);
            // Counted after the loop, whether the stream ended or the tool left early, and before
            // the scripted error is returned, so a failing stream counts as ended too. The change
            // is made under the mutex so that a thread about to wait on ended can't miss it.
            ++streams_ended;
        }
        ended.notify_all();
        if (stream_fails) co_return std::unexpected(ft::ToolError{framework::core::tool_error::RawError{*stream_fails}});
        co_return std::expected<void, ft::ToolError>{};
    }
};

// Without an agent type there is no agent info, and the tool then sees the agent type builder; 13
// makes it builder_v3.
SharedToolcallContext context_of(std::string call_id, std::optional<std::uint8_t> agent_type = std::nullopt) {
    auto entity = std::make_shared<const ToolcallEntity>(
        new_toolcall_entity(std::move(call_id), "Read", ToolcallStatus::running, "", "", "", ""));
    auto request = std::make_shared<chat::AgentContext>();
    std::shared_ptr<AgentInfo> agent;
    if (agent_type) {
        agent = std::make_shared<AgentInfo>();
        agent->agent_type = *agent_type;
        agent->message_id = "m1";
        agent->chat_session_id = "s1";
    }
    return build_toolcall_context(entity, request, test::make_service(), nullptr, agent, nullptr, nullptr, 0);
}

struct Fixture {
    std::shared_ptr<ScriptedTool> tool = std::make_shared<ScriptedTool>();
    std::shared_ptr<V3ToolAdapter<ScriptedTool>> adapter;

    // Streaming is off unless asked for. The enum value can be varied to reach behaviour that
    // differs per tool, while the definition's name stays Read.
    explicit Fixture(ToolName name = ToolName::Read, bool streams = false) {
        ToolDefinition definition;
        definition.name = "Read";
        definition.tool = name;
        adapter = make_v3_tool_adapter<ScriptedTool>(definition, tool, nullptr, streams);
    }
};

TEST(V3ToolAdapter, CallDecodesRunsAndAnswersTheTypedResultAsJson) {
    Fixture f;
    auto out = run(f.adapter->call(context_of("c1", 13), "ignored", bj::parse(R"({"file_path":"a.txt","extra":1})")));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(json::to_text(*out),
              R"({"status":"success","error_message":"","data":{"content":"a.txt","lines":["a","b"]},"render":null,"is_truncated":null,"interrupt":null,"images":null})");
    // The tool got the model's arguments as sent, the call's context and its facts.
    EXPECT_EQ(json::to_text(f.tool->seen_arguments), R"({"file_path":"a.txt","extra":1})");
    ASSERT_TRUE(f.tool->seen_call);
    EXPECT_EQ(f.tool->seen_call->agent_type, "builder_v3");
    EXPECT_TRUE(f.tool->seen_call->second_flag.has_value());
    ASSERT_TRUE(f.tool->seen_context);
    EXPECT_EQ(f.tool->seen_context->toolcall_id(), "c1");
}

TEST(V3ToolAdapter, CallOutcomesByArgumentsAndTool) {
    {  // null arguments: the default record, and the null reaches the tool as its arguments
        Fixture f;
        auto out = run(f.adapter->call(context_of("c"), "", nullptr));
        ASSERT_TRUE(out);
        EXPECT_EQ(f.tool->seen, PathParams{});
        EXPECT_TRUE(f.tool->seen_arguments.is_null());
        EXPECT_EQ(f.tool->seen_call->agent_type, "builder");
    }
    {  // arguments that do not read: invalid params, the tool never runs
        Fixture f;
        auto out = run(f.adapter->call(context_of("c"), "", bj::parse(R"({"file_path":7})")));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, ToolcallError::Kind::InvalidParams);
        EXPECT_TRUE(out.error().display().starts_with("invalid params: ")) << out.error().display();
        EXPECT_FALSE(f.tool->seen);
    }
    {  // the tool's own error: its text alone
        Fixture f;
        f.tool->fail = ft::ToolError{framework::core::tool_error::RawError{"disk on fire"}};
        auto out = run(f.adapter->call(context_of("c"), "", bj::object{{"file_path", "x"}}));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, ToolcallError::Kind::V3ToolExecutionError);
        EXPECT_EQ(out.error().display(), f.tool->fail->text());
    }
    {  // a failed status is a result, not an error of the call
        Fixture f;
        f.tool->status = ft::ToolcallStatus::failed;
        auto out = run(f.adapter->call(context_of("c"), "", bj::object{{"file_path", "x"}}));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->at("status"), "failed");
        EXPECT_EQ(out->at("error_message"), "no such file");
    }
}

TEST(V3ToolAdapter, FormatResultHandsTheToolItsRecordsAndTurnsEveryFailureIntoText) {
    ToolcallResult result;
    result.status = ft::ToolcallStatus::failed;
    result.error_message = "boom";
    result.data = bj::parse(R"({"content":"body","lines":[]})");
    {
        Fixture f;
        EXPECT_EQ(run(f.adapter->format_result(context_of("c"), bj::parse(R"({"file_path":"p"})"), result)), "[p] body");
        ASSERT_TRUE(f.tool->formatted);
        EXPECT_EQ(f.tool->formatted->status, ft::ToolcallStatus::failed);
        EXPECT_EQ(f.tool->formatted->error_message, "boom");
    }
    {  // null params: the default record
        Fixture f;
        // The brackets hold an empty path, so the tool got a record and not a missing one.
        EXPECT_EQ(run(f.adapter->format_result(context_of("c"), nullptr, result)), "[] body");
    }
    {  // data of another shape: the default data, no error text
        Fixture f;
        ToolcallResult odd = result;
        odd.data = "a string";
        EXPECT_EQ(run(f.adapter->format_result(context_of("c"), bj::object{{"file_path", "p"}}, odd)), "[p] ");
    }
    {
        Fixture f;
        auto text = run(f.adapter->format_result(context_of("c"), bj::parse(R"({"file_path":[]})"), result));
        // Unlike data that doesn't read, unreadable parameters end in a text for the model, and
        // the tool isn't asked to format.
        EXPECT_TRUE(text.starts_with("V3 tool format_result params conversion error: ")) << text;
        EXPECT_FALSE(f.tool->formatted);
    }
    {
        Fixture f;
        f.tool->format_fails = "cannot write";
        EXPECT_EQ(run(f.adapter->format_result(context_of("c"), bj::object{{"file_path", "p"}}, result)),
                  "V3 tool format_result error: cannot write");
    }
    {
        Fixture f;
        f.tool->format_object = true;
        EXPECT_EQ(run(f.adapter->format_result(context_of("c"), bj::object{{"file_path", "p"}}, result)), "");
    }
}

TEST(V3ToolAdapter, RecordHooksUseTheToolsOwnFormsAndKeepWhatDoesNotRead) {
    Fixture f;
    ToolcallResult result;
    result.data = bj::parse(R"({"content":"secret text","lines":["x"]})");
    // The empty data shows that the tool's own result_to_json made this: a plain encoding would
    // still contain the content and the lines.
    EXPECT_EQ(json::to_text(run(f.adapter->result_json(result))),
              R"({"status":"success","error_message":"","data":{},"render":null,"is_truncated":null,"interrupt":null,"images":null})");
    // A result that is no result of this tool is kept as it is.
    ToolcallResult odd;
    odd.data = "plain";
    EXPECT_EQ(run(f.adapter->result_json(odd)).at("data"), "plain");

    // Parameters: the record re-encoded (unknown keys gone, record order) ...
    EXPECT_EQ(json::to_text(run(f.adapter->params_json(bj::parse(R"({"limit":3,"file_path":"a","x":1})")))),
              R"({"file_path":"a","limit":3})");
    // ... and arguments that do not read stay as the model sent them, not a default record.
    EXPECT_EQ(json::to_text(run(f.adapter->params_json(bj::parse(R"({"limit":"many"})")))), R"({"limit":"many"})");

    // The number passed along doesn't shorten the text: the 100 characters come back whole.
    EXPECT_EQ(run(f.adapter->process_output(5, std::string(100, 'x'))), std::string(100, 'x'));
    EXPECT_FALSE(f.adapter->need_continue_when_exceed_output_limit());
    // The answer depends on the tool's enum value: Read says no, Write says yes.
    EXPECT_TRUE(Fixture(ToolName::Write).adapter->need_continue_when_exceed_output_limit());
    EXPECT_EQ(json::to_text(f.adapter->continue_params(bj::object{{"a", 1}})), R"({"a":1})");
}

// Drops the result of the dispatch so that the void form of run can drive it. The adapter is taken
// by reference, which works because run blocks until the coroutine is done.
boost::asio::awaitable<void> lifecycle(V3ToolAdapter<ScriptedTool>& adapter, SharedToolcallContext context,
                                       std::uint8_t kind, bj::value params) {
    (void)co_await adapter.lifecycle_dispatch(std::move(context), kind, std::move(params), nullptr);
}

TEST(V3ToolAdapterStream, SnapshotsReachTheToolInOrderAndTheCompleteArgumentsEndTheStream) {
    Fixture f(ToolName::Write, true);
    auto ctx = context_of("w1");
    run(lifecycle(*f.adapter, ctx, 1, nullptr));  // null: the default record
    run(lifecycle(*f.adapter, ctx, 1, bj::object{}));  // lacks the path: skipped
    run(lifecycle(*f.adapter, ctx, 1, bj::parse(R"({"file_path":5})")));  // does not read: skipped
    run(lifecycle(*f.adapter, ctx, 1, bj::parse(R"({"file_path":"a"})")));
    run(lifecycle(*f.adapter, ctx, 1, bj::parse(R"({"file_path":"ab"})")));
    // The complete arguments go in as the last snapshot before the close, so the tool sees them in
    // the same way as the partial ones.
    run(lifecycle(*f.adapter, ctx, 0, bj::parse(R"({"file_path":"abc"})")));
    // Generated returns only once the tool's stream has ended.
    EXPECT_EQ(f.tool->streams_ended.load(), 1);
    ASSERT_EQ(f.tool->streams.size(), 1u);
    std::vector<std::string> paths;
    for (const auto& p : f.tool->streams[0]) paths.push_back(p.file_path);
    // Six events make four snapshots. The empty path comes from the null, and the two that were
    // skipped neither leave a gap nor end the stream.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "ab", "abc"}));

    // A closed stream opens again with the next snapshot.
    run(lifecycle(*f.adapter, ctx, 1, bj::parse(R"({"file_path":"z"})")));
    run(lifecycle(*f.adapter, ctx, 4, nullptr));
    EXPECT_EQ(f.tool->streams.size(), 2u);
    EXPECT_EQ(f.tool->streams_ended.load(), 2);
}

TEST(V3ToolAdapterStream, EachCallGetsItsOwnStream) {
    Fixture f(ToolName::Write, true);
    auto one = context_of("one");
    auto two = context_of("two");
    // The events of the two calls alternate, and the stream opened second closes first, so picking
    // a stream by recency instead of by call id would mix them.
    run(lifecycle(*f.adapter, one, 1, bj::parse(R"({"file_path":"1a"})")));
    run(lifecycle(*f.adapter, two, 1, bj::parse(R"({"file_path":"2a"})")));
    run(lifecycle(*f.adapter, one, 1, bj::parse(R"({"file_path":"1b"})")));
    run(lifecycle(*f.adapter, two, 0, bj::parse(R"({"file_path":"2b"})")));
    run(lifecycle(*f.adapter, one, 0, bj::parse(R"({"file_path":"1c"})")));
    ASSERT_EQ(f.tool->streams.size(), 2u);
    // Which stream got index 0 isn't assumed, since each runs as its own task. The first snapshot
    // names the call, 1 or 2, and the rest must agree.
    for (const auto& stream : f.tool->streams) {
        ASSERT_FALSE(stream.empty());
        const char call = stream.front().file_path[0];
        for (const auto& p : stream) EXPECT_EQ(p.file_path[0], call) << "a call saw another call's snapshot";
    }
}

TEST(V3ToolAdapterStream, ClosingEventsWithoutAStreamAndUndecodableCompleteArguments) {
    Fixture f(ToolName::Write, true);
    auto ctx = context_of("w");
    run(lifecycle(*f.adapter, ctx, 0, bj::object{{"file_path", "x"}}));  // nothing open: nothing starts
    run(lifecycle(*f.adapter, ctx, 3, nullptr));
    EXPECT_TRUE(f.tool->streams.empty());

    run(lifecycle(*f.adapter, ctx, 1, bj::object{{"file_path", "x"}}));
    run(lifecycle(*f.adapter, ctx, 0, bj::parse(R"({"file_path":[1]})")));
    // The stream is closed even though the complete arguments did not read: its task ended.
    EXPECT_EQ(f.tool->streams_ended.load(), 1);
    ASSERT_EQ(f.tool->streams.size(), 1u);
    // The one snapshot is x: the unreadable arguments are not delivered, and no default record
    // takes their place.
    EXPECT_EQ(f.tool->streams[0].size(), 1u);
}

TEST(V3ToolAdapterStream, AToolThatStopsEarlyOrFailsStillLetsTheStreamClose) {
    for (bool fails : {false, true}) {
        Fixture f(ToolName::Write, true);
        f.tool->stream_ends_early = true;
        if (fails) f.tool->stream_fails = "bad frame";
        auto ctx = context_of("w");
        run(lifecycle(*f.adapter, ctx, 1, bj::object{{"file_path", "a"}}));
        // The tool may already have left its loop when this arrives, so sending has to cope with a
        // stream that nobody reads.
        run(lifecycle(*f.adapter, ctx, 1, bj::object{{"file_path", "b"}}));
        // Closing must return although nobody drains the queue; a wait for the tool to read the
        // rest would hang until run gives up after 20 seconds.
        run(lifecycle(*f.adapter, ctx, 2, nullptr));
        EXPECT_EQ(f.tool->streams_ended.load(), 1);
        // Both snapshots count towards one stream: a tool that quit early isn't started again for
        // the same call.
        EXPECT_EQ(f.tool->streams.size(), 1u);
    }
}

TEST(V3ToolAdapterStream, AFullQueueDropsTheOldestSnapshotAndTheNewestArrives) {
    ToolStreams streams(3);
    std::vector<std::string> got;
    auto [gate, gate_open] = base::AsyncQueue<char>::make(base::task_runtime().executor(), 1);
    // The receiver is shared so that copies of the run function wait at the same gate.
    auto opened = std::make_shared<base::AsyncQueue<char>::Receiver>(std::move(gate_open));
    // The tool takes nothing until every snapshot was sent.
    ToolStreams::StreamRun slow = [&got, opened](ft::ToolContext,
                                                 std::unique_ptr<ft::ArgumentStream> s) -> boost::asio::awaitable<void> {
        (void)co_await opened->recv();
        for (;;) {
            auto next = co_await s->next();
            if (!next) break;
            got.push_back(json::to_text(next->arguments));
        }
    };
    // The lambda object lives until the end of this statement, and run blocks inside it, so the
    // captured references stay valid while the coroutine runs.
    run([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Ten sends meet a queue of 3 that nobody empties yet. 0 to 6 are pushed out one after
        // another, and 7, 8 and 9 remain.
        for (int i = 0; i < 10; ++i)
            streams.send("c", "Write", bj::value(i), [](const bj::value&) { return ft::ToolContext{}; }, slow, ex);
        // The gate has to open before the close, which waits for the tool to finish.
        gate.try_send('g');
        // By the time this returns the tool has taken what was left, so got is complete and no
        // longer written to when it is compared.
        co_await streams.close("c");
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"7", "8", "9"}));
}

TEST(V3ToolAdapterStream, ReleasingTheWrapperEndsItsOpenStreams) {
    std::shared_ptr<ScriptedTool> tool;
    {
        Fixture f(ToolName::Write, true);
        // Kept apart from the fixture so that the tool can be looked at after the adapter is gone.
        tool = f.tool;
        run(lifecycle(*f.adapter, context_of("w"), 1, bj::object{{"file_path", "a"}}));
        // Returns once the open stream has ended and leaves the adapter usable: the next snapshot
        // opens a new stream, which is then left open on purpose.
        run(f.adapter->close_streams());
        EXPECT_EQ(tool->streams_ended.load(), 1);
        run(lifecycle(*f.adapter, context_of("w"), 1, bj::object{{"file_path", "b"}}));
    }
    // The second stream's task sees its end once the wrapper is gone.
    std::unique_lock lock(tool->mutex);
    // The task may end some time after the fixture is gone, so the test waits for the count. The
    // predicate is checked before waiting, which covers a stream that ended before this line.
    EXPECT_TRUE(tool->ended.wait_for(lock, std::chrono::seconds(20), [&] { return tool->streams_ended.load() == 2; }));
}

}  // namespace
}  // namespace corvo::toolcall::v3_adapter
