// The monitored model stream: items pass unchanged; first-output and summary events on the side.

#include "domain/model/service/llm_stream.hpp"

#include "../http/support.hpp"
#include "../telemetry_events/support.hpp"

#include <gtest/gtest.h>

namespace corvo::model {
namespace {

using http_test::run;
namespace bj = boost::json;

// Yields its items in order, then ends.
class ScriptedSource final : public adapter::LLMEventSource {
public:
    explicit ScriptedSource(std::vector<adapter::LLMStreamItem> items) : items_(std::move(items)) {}
    boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        // The index stays at the end, so further calls keep returning nothing and reading past the
        // end is harmless.
        if (at_ == items_.size()) co_return std::nullopt;
        co_return items_[at_++];
    }

private:
    std::vector<adapter::LLMStreamItem> items_;
    std::size_t at_ = 0;
};

adapter::LLMStreamItem output(std::string t) { return adapter::OutputEvent{std::move(t), {}, {}}; }
adapter::LLMStreamItem done() { return adapter::DoneEvent{"stop"}; }
adapter::LLMStreamItem usage(std::uint32_t p, std::uint32_t c, std::uint32_t t) {
    return adapter::TokenUsageEvent{"u", p, c, t, {}, {}, {}, {}, {}};
}
// The transport error carries code 992, but the summary for it is expected to show -1. An error
// event sent by the server does get its own code, 4001, into the summary.
adapter::LLMStreamItem failure() {
    http::HTTPRequestError e;
    e.code = 992;
    e.message = "broken";
    return std::unexpected(e);
}

class MonitoredStream : public telemetry_test::CapturingTest {
protected:
    // The stream owns the scripted source, so dropping the returned pointer ends both, which the
    // early-drop row depends on.
    std::unique_ptr<LLMStream> stream(std::vector<adapter::LLMStreamItem> items) {
        LLMStreamCall call;
        call.domain = "d";
        call.from = "chat";
        call.model_name = "m";
        call.native_function_call = true;
        call.event_context = context_with_scope("pellix");
        return std::make_unique<LLMStream>(std::make_unique<ScriptedSource>(std::move(items)), std::move(call));
    }
    // Failures are counted like other items, because only an empty result ends the loop. The limit
    // lets a test stop early and leave the stream unfinished.
    static std::size_t drain(LLMStream& s, std::size_t at_most = 100) {
        std::size_t n = 0;
        while (n < at_most) {
            auto item = run(s.next());
            if (!item) break;
            ++n;
        }
        return n;
    }
    // "first" for the first-output event, "<status>/<code>" for a summary.
    std::vector<std::string> reported() {
        // Starts from all events sent since the test began, so a caller that wants one stream's
        // events has to skip the earlier ones.
        std::vector<std::string> out;
        for (const auto& e : sent()) {
            if (e.name() == "kesto_corvo_model_llm_stream_first_token") out.push_back("first");
            else out.push_back(std::string(e.categories().at("status").as_string()) + "/" +
                               std::string(e.categories().at("code").as_string()));
        }
        return out;
    }
};

TEST_F(MonitoredStream, OutcomesOfTheCall) {
    // A summary is due however the stream ends: on done, on an error, on an end without done, or
    // when the consumer drops it. Two closing events give two summaries. The first-output event
    // appears once, even after two outputs, and not at all if nothing was output.
    struct Case {
        const char* what;
        std::vector<adapter::LLMStreamItem> items;
        std::size_t read;  // items the consumer reads before dropping the stream
        std::vector<std::string> events;
    } cases[] = {
        {"only done", {done()}, 100, {"success/0"}},
        {"output, usage, done", {output("a"), usage(100, 20, 120), done()}, 100, {"first", "success/0"}},
        {"ends without done", {output("a"), output("b")}, 100, {"first", "server_aborted/-1"}},
        {"error event then end", {adapter::ErrorEvent{"busy", 4001, {}, {}}}, 100, {"server_returned_error/4001"}},
        {"dropped after two outputs", {output("a"), output("b"), done()}, 2, {"first", "client_aborted/-1"}},
        {"transport failure", {output("a"), failure()}, 100, {"first", "handshake_error/-1"}},
        {"done then turn completion", {done(), adapter::TurnCompletionEvent{"a", "r", {}, true}}, 100,
         {"success/0", "success/0"}},
    };
    for (auto& c : cases) {
        // The rows share one fixture and its events pile up, so the count taken here marks where
        // this row's events begin.
        auto before = sent().size();
        {
            // The inner block destroys the stream before the events are read. In the row that
            // reads 2 of 3 items, the "client_aborted" summary can only come from that
            // destruction.
            auto s = stream(c.items);
            EXPECT_EQ(drain(*s, c.read), std::min(c.read, c.items.size())) << c.what;
        }
        auto all = reported();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.events)
            << c.what;
    }
}

TEST_F(MonitoredStream, SummaryCarriesTheUsageAndTheCall) {
    {
        auto s = stream({output("a"), usage(100, 20, 120), done()});
        drain(*s);
    }
    auto events = sent();
    // Two events are needed before indexing: the first output comes first, the summary second.
    ASSERT_EQ(events.size(), 2u);
    const auto& summary = events[1];
    EXPECT_EQ(summary.name(), "kesto_corvo_model_llm_stream");
    EXPECT_EQ(summary.categories().at("native_function_call"), "1");
    // A value the call never set is written as an empty string, and the reasoning tokens below,
    // which the usage event left out, as 0.
    EXPECT_EQ(summary.categories().at("chat_session_id"), "");
    EXPECT_EQ(summary.categories().at("model_name"), "m");
    EXPECT_EQ(summary.metrics().at("prompt_tokens"), 100);
    EXPECT_EQ(summary.metrics().at("completion_tokens"), 20);
    EXPECT_EQ(summary.metrics().at("total_tokens"), 120);
    EXPECT_EQ(summary.metrics().at("reasoning_tokens"), 0);
    EXPECT_EQ(events[0].categories().at("domain"), "d");
}

TEST_F(MonitoredStream, ItemsPassUnchanged) {
    auto s = stream({output("a"), failure()});
    auto first = run(s->next());
    // There are two levels to check: the outer one says that there is an item, the inner one
    // whether it is an event or an error.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(std::get<adapter::OutputEvent>(**first).response, "a");
    auto second = run(s->next());
    ASSERT_TRUE(second && !*second);
    EXPECT_EQ((*second).error().message, "broken");
    // An error does not end the stream by itself; the end comes from the source on the next read.
    EXPECT_FALSE(run(s->next()));
}

}  // namespace
}  // namespace corvo::model
