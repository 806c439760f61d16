/*
 * Feeds scripted model replies through the stream parser and compares the folded reply, what the
 * handlers were given and how many items were read. A ScriptedStream hands items one by one to
 * start_llm_stream_parser, and each test then blocks on result() through run(). The handlers write
 * into objects on the test's stack, so result() must be awaited before those go out of scope.
 * Counters of running and finished handlers, looked at after result() returns, tell whether the
 * handler tasks were awaited or stopped.
 */
#include "framework/llm/llm_stream_parser.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace bj = boost::json;
namespace asio = boost::asio;
using namespace corvo;
using namespace corvo::framework;
namespace cl = corvo::framework::llm;
namespace fl = corvo::framework::llm;
namespace ev = corvo::framework::llm::llm_stream_event;

namespace {

// The parser and whoever awaits it share one strand, as in the library: its handlers are stopped
// and awaited from the parser's own task, which must not race them on two threads.
const asio::any_io_executor& strand() {
    // Built on the first call and kept, so the parsers and the coroutines that await them all get
    // this one strand.
    static const asio::any_io_executor s = base::own_strand(base::task_runtime().executor());
    return s;
}

// Blocks the calling test thread until the work is done; get() rethrows what the coroutine threw.
// Calling it from code already on the strand would deadlock, as the blocked strand is the one the
// work needs.
template <class T>
T run(asio::awaitable<T> work) {
    return asio::co_spawn(strand(), std::move(work), asio::use_future).get();
}

// Hands out its items in order and counts how many were asked for.
class ScriptedStream final : public cl::ReplyStream {
public:
    // The parser takes ownership of the stream, so the counter is shared to let the test read it
    // afterwards.
    ScriptedStream(std::vector<cl::LLMStreamItem> items, std::shared_ptr<std::atomic<int>> reads)
        : items_(std::move(items)), reads_(std::move(reads)) {}
    asio::awaitable<std::optional<cl::LLMStreamItem>> next() override {
        // The end of the script is tested before the count goes up, so asking past the last item
        // leaves the count unchanged.
        if (next_ == items_.size()) co_return std::nullopt;
        ++*reads_;
        co_return items_[next_++];
    }

private:
    std::vector<cl::LLMStreamItem> items_;
    std::size_t next_ = 0;
    std::shared_ptr<std::atomic<int>> reads_;
};

cl::LLMStreamItem text(std::string t) { return ev::Text{cl::ReplyText(t), std::nullopt, std::nullopt}; }
// The arguments come as JSON text and parse() throws if it is malformed. The event also carries
// the string "thinking", yet the tests expect the folded reply's reasoning to stay empty.
cl::LLMStreamItem call(std::string id, std::uint64_t index, std::string args) {
    ToolCall c;
    c.id = std::move(id);
    c.index = index;
    c.function.name = "f";
    c.function.arguments = bj::parse(args);
    return ev::ToolCall{std::move(c), std::string("thinking"), std::nullopt};
}
cl::LLMUsage usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t total) {
    cl::LLMUsage u;
    u.prompt_tokens = prompt;
    u.completion_tokens = completion;
    u.total_tokens = total;
    return u;
}
cl::LLMStreamItem finish() { return ev::Finish{std::nullopt, usage(1, 2, 3)}; }
// The error travels as an item of the stream, in the unexpected state, not as an exception.
cl::LLMStreamItem failure() { return std::unexpected(core::LLMError(core::llm_error::OtherError{"boom"})); }

// Streams made by one fixture add to the same counter, so a test that counts a second reply makes
// a second fixture.
struct Fixture {
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<cl::ReplyStream> stream(std::vector<cl::LLMStreamItem> items) {
        return std::make_unique<ScriptedStream>(std::move(items), reads);
    }
};

// What the tool-call handlers saw, and how many are still running.
struct Calls {
    std::mutex m;
    // Keyed by the id of the call that started the handler; the argument texts are in order of
    // arrival.
    std::map<std::string, std::vector<std::string>> versions;
    std::atomic<int> running{0};
    // Empty lets all handlers finish normally. An id makes that call's handler fail while the
    // others wait, and a value that matches no call makes every handler wait.
    std::optional<std::string> fail_id;
    // No test cancels this token, so a handler waiting on it ends just when it is stopped from
    // outside.
    base::CancellationToken never;
};

// Captures the bare pointer, so the Calls object must outlive the handler tasks.
fl::ToolCallHandler recording(Calls* calls) {
    return [calls](ToolCall first, fl::ToolCallUpdates updates) -> asio::awaitable<fl::HandlerResult> {
        ++calls->running;
        // The destructor also runs when a stopped coroutine is torn down, so the count drops on
        // success, failure and cancellation alike.
        struct Done {
            Calls* calls;
            ~Done() { --calls->running; }
        } done{calls};
        for (;;) {
            // The call passed as first arrives here again as the first update, so it supplies just
            // the id; recording it too would list its arguments twice.
            std::optional<ToolCall> version = co_await updates.recv();
            if (!version) break;
            // Taken after the await and released at the end of each round, so the mutex is not
            // held while the coroutine is suspended.
            std::lock_guard lock(calls->m);
            calls->versions[first.id].push_back(json::to_text(version->function.arguments));
        }
        if (calls->fail_id == first.id) co_return std::unexpected(core::AgentError::internal("handler failed"));
        // Others wait until they are cancelled.
        if (calls->fail_id) co_await calls->never.cancelled();
        co_return fl::HandlerResult{};
    };
}

}  // namespace

TEST(LLMStreamParser, FoldsTheReply) {
    Fixture f;
    // A stream that ends at once still gives a successful reply, with tool calls, error and usage
    // absent.
    auto empty = run(fl::start_llm_stream_parser(strand(), f.stream({})).result());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    EXPECT_FALSE(empty->tool_calls);
    EXPECT_FALSE(empty->error);
    EXPECT_FALSE(empty->usage);

    cl::LLMFeeUsageEvent fee;
    fee.usage_type = "free";
    auto parser = fl::start_llm_stream_parser(
        strand(),
        f.stream({text("He"), text("Hello"), call("b", 1, R"({"y":1})"), call("a", 0, R"({})"),
                  call("a", 0, R"({"x":1})"), ev::FeeUsage{fee}, finish(), text("after finish")}));
    auto reply = run(parser.result());
    ASSERT_TRUE(reply);
    // Each text item holds the whole text so far: "Hello" replaces "He" and is not appended to it.
    EXPECT_EQ(reply->text, "Hello");
    EXPECT_EQ(reply->reasoning, "");
    // Three call items fold into two calls, since the second item for "a" replaces its {} with
    // {"x":1}. They are ordered by index, so "a" (0) precedes "b" (1) although "b" came first.
    ASSERT_EQ(reply->tool_calls->size(), 2u);
    EXPECT_EQ((*reply->tool_calls)[0].id, "a");
    EXPECT_EQ(json::to_text((*reply->tool_calls)[0].function.arguments), R"({"x":1})");
    EXPECT_EQ((*reply->tool_calls)[1].id, "b");
    EXPECT_EQ(reply->extra, fee);
    EXPECT_EQ(reply->usage, usage(1, 2, 3));
    // Two texts, three calls, the fee and the finish make seven.
    EXPECT_EQ(*f.reads, 7);  // nothing after the finish is read

    Fixture g;
    // An error item does not make result() fail: the reply keeps the text so far and carries the
    // error. Reading stops there, after two of the three items.
    auto errored = run(fl::start_llm_stream_parser(strand(),
                                               g.stream({text("partial"), failure(), text("more")}))
                           .result());
    ASSERT_TRUE(errored);
    EXPECT_EQ(errored->text, "partial");
    ASSERT_TRUE(errored->error);
    EXPECT_EQ(errored->error->text(), "Error: boom");
    EXPECT_EQ(*g.reads, 2);
}

TEST(LLMStreamParser, OneHandlerTaskPerToolCall) {
    Fixture f;
    Calls calls;
    std::atomic<int> handled{0};
    fl::ItemHandler count = [&handled](cl::LLMStreamItem) -> asio::awaitable<fl::HandlerResult> {
        ++handled;
        co_return fl::HandlerResult{};
    };
    auto parser = fl::start_llm_stream_parser(
        strand(),
        f.stream({call("a", 0, R"({"p":1})"), call("a", 0, R"({"p":12})"), call("b", 1, R"({})"), finish()}), count,
        recording(&calls));
    auto reply = run(parser.result());
    ASSERT_TRUE(reply) << reply.error().text();
    // Three calls and the finish; the item handler gets the finish as well.
    EXPECT_EQ(handled, 4);
    // Both items for "a" went to one handler as successive updates, with no second task for the
    // repeated call.
    EXPECT_EQ(calls.versions["a"], (std::vector<std::string>{R"({"p":1})", R"({"p":12})"}));
    EXPECT_EQ(calls.versions["b"], (std::vector<std::string>{R"({})"}));
    EXPECT_EQ(reply->reasoning, "");
    EXPECT_EQ(calls.running, 0);
}

TEST(LLMStreamParser, FailuresCancelAndAwaitTheRunningHandlers) {
    {
        // The item handler fails on the third item.
        Fixture f;
        Calls calls;
        // Matches neither "a" nor "b", so even if their updates end both handlers wait on the
        // token, and just cancellation can bring running back to 0.
        calls.fail_id = "none";
        std::atomic<int> seen{0};
        fl::ItemHandler third = [&seen](cl::LLMStreamItem) -> asio::awaitable<fl::HandlerResult> {
            // The third item is the text "x", which follows both calls, so their handlers have
            // been given work by then.
            if (++seen == 3) co_return std::unexpected(core::AgentError::internal("item handler failed"));
            co_return fl::HandlerResult{};
        };
        auto parser = fl::start_llm_stream_parser(strand(),
                                              f.stream({call("a", 0, "{}"), call("b", 1, "{}"), text("x"), finish()}),
                                              third, recording(&calls));
        auto result = run(parser.result());
        ASSERT_FALSE(result);
        // Compared with the text of an equal error built here, so the test does not depend on how
        // internal errors are worded.
        EXPECT_EQ(result.error().text(), core::AgentError::internal("item handler failed").text());
        EXPECT_EQ(calls.running, 0);
    }
    {
        // A tool-call handler fails; the other one is stopped.
        Fixture f;
        Calls calls;
        // The handler of "b" fails once its updates end, while that of "a" then waits on the
        // token. Awaiting "a" without stopping it would hang the test.
        calls.fail_id = "b";
        auto parser = fl::start_llm_stream_parser(strand(),
                                              f.stream({call("a", 0, "{}"), call("b", 1, "{}"), finish()}), std::nullopt,
                                              recording(&calls));
        auto result = run(parser.result());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), core::AgentError::internal("handler failed").text());
        EXPECT_EQ(calls.running, 0);
    }
    {
        // Without a tool-call handler nothing is spawned.
        Fixture f;
        // The script has no finish item; the end of the stream completes the reply, which still
        // holds the call.
        auto reply = run(fl::start_llm_stream_parser(strand(), f.stream({call("a", 0, "{}")})).result());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->tool_calls->size(), 1u);
    }
}

// A reply broken off by an error item stops the tool-call handlers before their updates end, so
// none takes what came for complete arguments; an error that still ends the reply closes them.
TEST(LLMStreamParser, AnErrorItemStopsTheHandlersUnlessItEndsTheReply) {
    struct Case {
        const char* what;
        bool ends_reply;
    };
    for (const Case c : {Case{"broken off", false}, Case{"ended at the limit", true}}) {
        SCOPED_TRACE(c.what);
        Fixture f;
        std::atomic<int> ended{0};
        fl::StreamParserHandlers handlers;
        handlers.tool_call_handler = [&ended](ToolCall, fl::ToolCallUpdates updates) -> asio::awaitable<fl::HandlerResult> {
            while (co_await updates.recv()) {
            }
            // The call's work after its arguments ended; a stopped handler never gets here.
            asio::steady_timer work(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
            // Even a zero wait suspends the coroutine, which gives a cancellation a point to take
            // effect before the counter goes up.
            co_await work.async_wait(asio::use_awaitable);
            ++ended;
            co_return fl::HandlerResult{};
        };
        // Captures the loop's case by reference, which holds because result() is awaited within
        // the same round.
        handlers.error_ends_reply = [&c](const core::LLMError&) { return c.ends_reply; };
        auto parser = fl::start_llm_stream_parser(strand(), f.stream({call("a", 0, R"({"p":1})"), failure()}), handlers);
        auto reply = run(parser.result());
        ASSERT_TRUE(reply) << reply.error().text();
        ASSERT_TRUE(reply->error);
        EXPECT_EQ(reply->tool_calls->size(), 1u);
        // The reply carries the error and the call in both cases; the difference shows just here,
        // in whether the handler ran to its end.
        EXPECT_EQ(ended, c.ends_reply ? 1 : 0);
    }
}

TEST(LLMStreamParser, ImmediateHandlerTakesItemsFirstAndLeavesTheRestToTheItemHandler) {
    // Text is handled at once, tool calls are left to the waiting handler; "stop" fails at once.
    struct Seen {
        std::mutex m;
        std::vector<std::string> order;
        void add(std::string what) {
            std::lock_guard lock(m);
            order.push_back(std::move(what));
        }
    };
    auto handlers = [](Seen* seen) {
        fl::StreamParserHandlers h;
        // An empty optional passes the item on to item_handler. A filled one settles the item,
        // whether it holds success or an error.
        h.immediate_item_handler = [seen](const cl::LLMStreamItem& item) -> std::optional<fl::HandlerResult> {
            // An error item holds no event, so it yields null here and is left to the item
            // handler.
            const auto* t = item ? std::get_if<ev::Text>(&*item) : nullptr;
            if (!t) return std::nullopt;
            seen->add("at once " + t->content.str());
            if (t->content.str() == "stop") return fl::HandlerResult(std::unexpected(core::AgentError::internal("stopped")));
            return fl::HandlerResult{};
        };
        h.item_handler = [seen](cl::LLMStreamItem item) -> asio::awaitable<fl::HandlerResult> {
            seen->add(item && std::holds_alternative<ev::ToolCall>(*item) ? "waited call" : "waited other");
            co_return fl::HandlerResult{};
        };
        return h;
    };
    {
        Fixture f;
        Seen seen;
        auto parser = fl::start_llm_stream_parser(strand(),
                                                  f.stream({text("a"), call("c", 0, "{}"), text("ab"), finish()}),
                                                  handlers(&seen));
        auto reply = run(parser.result());
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->text, "ab");
        EXPECT_EQ(reply->tool_calls->size(), 1u);
        // One entry per item in stream order: the texts do not reach the waiting handler, and the
        // finish is the "waited other".
        EXPECT_EQ(seen.order, (std::vector<std::string>{"at once a", "waited call", "at once ab", "waited other"}));
    }
    {
        Fixture f;
        Seen seen;
        auto parser = fl::start_llm_stream_parser(strand(),
                                                  f.stream({text("stop"), text("never"), finish()}), handlers(&seen));
        auto result = run(parser.result());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), core::AgentError::internal("stopped").text());
        EXPECT_EQ(seen.order, (std::vector<std::string>{"at once stop"}));
        // The failure on the first item ends the parsing before a second one is asked for.
        EXPECT_EQ(*f.reads, 1);
    }
}
