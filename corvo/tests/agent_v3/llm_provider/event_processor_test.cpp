/*
 * Feeds model events to an EventProcessor one at a time and checks the batch of stream events, or
 * the error, that each one gives. The processor keeps text, reasoning, usage and tool calls from
 * one event to the next, so the order of feeding matters and separate cases use a fresh processor.
 * In native mode calls arrive as argument pieces that are joined by index; in text mode a step
 * reads the calls out of the reply text. The done event closes the answer and is where several
 * failures first appear.
 */
#include "support.hpp"

#include "domain/agent_v3/llm_provider/event_processor.hpp"
#include "domain/plan/client_loop/text_mode_step.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <deque>

namespace {

using namespace corvo;
using namespace corvo::agent_v3::llm_provider;
using corvo::v3_llm_test::call_output;
using corvo::v3_llm_test::delta;
using corvo::v3_llm_test::run;
using corvo::v3_llm_test::text_output;
namespace ev = framework::llm::llm_stream_event;
namespace le = framework::core::llm_error;
namespace bj = boost::json;

// Runs the coroutine to its end and hands back its result, so a test can feed events as plain
// calls.
std::expected<EventBatch, LLMError> feed(EventProcessor& p, adapter::LLMStreamEvent event) {
    return run(p.process(std::move(event)));
}

// Keeps the calls in batch order and passes over text, finish and other events.
std::vector<framework::ToolCall> calls_of(const EventBatch& batch) {
    std::vector<framework::ToolCall> out;
    for (const auto& e : batch)
        if (const auto* c = std::get_if<ev::ToolCall>(&e)) out.push_back(c->tool_call);
    return out;
}

// Returns a fresh value, so a test can switch on further flags without touching the others.
ProcessorFlags native() {
    ProcessorFlags f;
    f.native = true;
    return f;
}

// Each piece gives a call with the arguments gathered so far. The first piece stops inside the
// string "ec and is closed to {"command":"ec"}; the second adds ho hi and cwd, which gives the
// complete object.
TEST(EventProcessor, SplitArgumentsGiveOneCallPerDeltaWithTheGeneratedId) {
    for (bool original : {false, true}) {
        ProcessorFlags flags = native();
        flags.use_original_tool_call_id = original;
        EventProcessor p(flags, nullptr);
        auto first = feed(p, call_output({delta(0, "model-id-1", "RunCommand", R"({"command":"ec)")}));
        // Comes with no id and no name, so index 0 is what ties it to the first piece.
        auto second = feed(p, call_output({delta(0, "", "", R"(ho hi","cwd":"/"})")}));
        ASSERT_TRUE(first && second);
        const auto a = calls_of(*first);
        const auto b = calls_of(*second);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(a[0].function.name, "RunCommand");
        EXPECT_EQ(bj::serialize(a[0].function.arguments), R"({"command":"ec"})");  // the half object, repaired
        EXPECT_EQ(b[0].function.arguments, bj::parse(R"({"command":"echo hi","cwd":"/"})"));
        if (original) {
            EXPECT_EQ(a[0].id, "model-id-1");
        } else {
            EXPECT_TRUE(a[0].id.starts_with("call_")) << a[0].id;
            // "call_" is 5 characters, which leaves 24 for the generated part.
            EXPECT_EQ(a[0].id.size(), 29u);
        }
        // Both pieces must carry the same id, whether generated or the model's own, or they would
        // look like two calls.
        EXPECT_EQ(a[0].id, b[0].id);
    }
}

TEST(EventProcessor, DeltaShapes) {
    {  // a custom tool's plain command line is kept whole under "input"
        EventProcessor p(native(), nullptr);
        // The text is not JSON, yet it must not be dropped or repaired, because for a custom tool
        // it is the input itself.
        auto out = feed(p, call_output({delta(0, "c1", "shell", "ls -la | wc", "custom")}));
        ASSERT_TRUE(out);
        const auto calls = calls_of(*out);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].type, framework::ToolCallType::custom);
        EXPECT_EQ(calls[0].function.arguments, bj::parse(R"({"input":"ls -la | wc"})"));
    }
    {  // indices 1 then 0: two entries, the chunks in delta order
        EventProcessor p(native(), nullptr);
        auto out = feed(p, call_output({delta(1, "b", "Second", "{}"), delta(0, "a", "First", "{}")}));
        ASSERT_TRUE(out);
        const auto calls = calls_of(*out);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].function.name, "Second");
        // The index is the one the model sent, not the position in the batch.
        EXPECT_EQ(calls[0].index, 1u);
        EXPECT_EQ(calls[1].function.name, "First");
        EXPECT_EQ(p.tool_calls().size(), 2u);
        // The model's ids are not used under these flags, so this compares two generated ids.
        EXPECT_NE(calls[0].id, calls[1].id);
    }
    {  // arguments that cannot be read at all give an empty object
        EventProcessor p(native(), nullptr);
        auto out = feed(p, call_output({delta(0, "a", "T", "not json")}));
        ASSERT_TRUE(out);
        EXPECT_EQ(calls_of(*out).at(0).function.arguments, bj::object());
    }
    {  // the placeholder tool's calls are ignored
        ProcessorFlags flags = native();
        // The name is ignored only with this flag set. An ignored call gives an empty batch, not
        // an error.
        flags.placeholder_tool_sent = true;
        EventProcessor p(flags, nullptr);
        auto out = feed(p, call_output({delta(0, "a", "dummy_tool", "{}")}));
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->empty());
    }
    {  // nothing in an output event: no event
        EventProcessor p(native(), nullptr);
        auto out = feed(p, text_output(""));
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->empty());
    }
}

// A text event carries the whole answer so far, not just the new piece: "Hel" then "lo" gives
// "Hello". The reasoning "think" is repeated with it although the second event brought none.
TEST(EventProcessor, TextAndReasoningRunOnAndEndTheAnswer) {
    EventProcessor p(native(), nullptr);
    auto a = feed(p, text_output("Hel", std::string("think")));
    auto b = feed(p, text_output("lo"));
    adapter::TokenUsageEvent usage;
    usage.completion_tokens = 7;
    // Usage alone also gives a text event, and the finish event repeats the same usage.
    auto c = feed(p, usage);
    auto d = feed(p, adapter::DoneEvent{"stop"});
    ASSERT_TRUE(a && b && c && d);
    ASSERT_EQ(a->size(), 2u);  // the reasoning, then the text
    const auto& text = std::get<ev::Text>(b->back());
    EXPECT_EQ(text.content.str(), "Hello");
    EXPECT_EQ(text.reasoning, std::optional<std::string>("think"));
    ASSERT_EQ(c->size(), 1u);
    EXPECT_EQ(std::get<ev::Text>(c->front()).usage->completion_tokens, 7u);
    ASSERT_EQ(d->size(), 1u);
    const auto& finish = std::get<ev::Finish>(d->front());
    EXPECT_EQ(finish.reasoning, std::optional<std::string>("think"));
    EXPECT_EQ(finish.usage->completion_tokens, 7u);
}

// A native answer's pieces are made at once into what `process` makes of them, in turn with it;
// every other event, and every piece in text mode, is left to `process`.
TEST(EventProcessor, PiecesMadeAtOnceAreWhatProcessMakes) {
    ProcessorFlags flags = native();
    // With generated ids the two processors could differ in ids alone, so the model's ids are
    // kept.
    flags.use_original_tool_call_id = true;
    EventProcessor at_once(flags, nullptr);
    EventProcessor processed(flags, nullptr);
    adapter::TokenUsageEvent usage;
    usage.completion_tokens = 3;
    // The pieces are interleaved on purpose: an empty output and a usage event fall between the
    // two halves of the first call's arguments, {"command": and "ls"}. The event with the second
    // half also starts a second call, at index 1.
    const std::vector<adapter::LLMStreamEvent> answer = {
        text_output("", std::string("th")),
        text_output("Hel", std::string("ink")),
        text_output("lo \"x\"\n\u00e9"),
        call_output({delta(0, "c1", "RunCommand", R"({"command":)")}),
        text_output(""),
        usage,
        call_output({delta(0, "", "", R"("ls"})"), delta(1, "c2", "Read", "{}")}),
        text_output("!"),
        adapter::DoneEvent{"stop"},
    };
    for (std::size_t i = 0; i < answer.size(); ++i) {
        SCOPED_TRACE(i);
        const bool piece = std::holds_alternative<adapter::OutputEvent>(answer[i]);
        // Has a value only for output events. The others go through process on the same processor,
        // so both ways must share one state for the later batches to match.
        std::optional<EventBatch> made = at_once.output_at_once(answer[i]);
        EXPECT_EQ(made.has_value(), piece);
        if (!made) {
            auto out = feed(at_once, answer[i]);
            ASSERT_TRUE(out);
            made = std::move(*out);
        }
        auto expected = feed(processed, answer[i]);
        ASSERT_TRUE(expected);
        EXPECT_EQ(*made, *expected);
    }
    EventProcessor text_mode(ProcessorFlags{}, nullptr);
    // In text mode even a plain piece is refused, because it has to go through the text-mode step.
    EXPECT_FALSE(text_mode.output_at_once(text_output("x")));
}

TEST(EventProcessor, ErrorsThatEndTheAnswer) {
    struct Case {
        adapter::LLMStreamEvent event;
        ProcessorFlags flags;
        LLMError expected;
    };
    // Code 4410 is turned into a content security error even with an empty message, while 3005
    // stays a raw chat error. Its extra text is JSON and is expected as a parsed value in data.
    adapter::ErrorEvent blocked{"", 4410, std::nullopt, std::nullopt};
    adapter::ErrorEvent remote{"busy", 3005, std::string(R"({"retry":true})"), std::nullopt};
    adapter::ContentFilterEvent filter{"r1", "rule-a", adapter::ContentSecurityAction::Block,
                                       adapter::ContentSecurityExecutePoint::Post};
    ProcessorFlags choice = native();
    // With this flag, a done event that no tool call came before is an error.
    choice.tool_choice_check = true;
    const std::vector<Case> cases = {
        {blocked, native(), le::ContentSecurityBlocked{"content_security", ""}},
        {remote, native(), le::LLMRawChatError{3005, "busy", bj::parse(R"({"retry":true})")}},
        {filter, native(), le::ContentSecurityBlocked{"rule-a", "Content blocked by rule: rule-a"}},
        {adapter::DoneEvent{"stop"}, choice, le::ToolChoiceRequired{}},
    };
    for (const auto& c : cases) {
        EventProcessor p(c.flags, nullptr);
        auto out = feed(p, c.event);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().index(), c.expected.index());
        EXPECT_EQ(out.error().text(), c.expected.text());
        // The text of a raw chat error shows only its code, so the message and the data have to be
        // compared separately.
        if (const auto* raw = std::get_if<le::LLMRawChatError>(&out.error())) {
            EXPECT_EQ(raw->message, "busy");
            EXPECT_EQ(raw->data, std::get<le::LLMRawChatError>(c.expected).data);
        }
    }
}

TEST(EventProcessor, NoticesPassOnUnlessQueueEventsAreIgnored) {
    // A filter that only desensitises lets the answer go on and becomes a warning, unlike the
    // Block action, which ends it with an error.
    adapter::ContentFilterEvent desensitised{"r1", "rule-a", adapter::ContentSecurityAction::Desensitize,
                                             adapter::ContentSecurityExecutePoint::Pre};
    adapter::QueueBeginEvent begin{"q1", 2, std::nullopt, std::nullopt};
    adapter::QueueEndEvent end{"q1", std::nullopt, std::nullopt};
    for (bool ignore : {false, true}) {
        ProcessorFlags flags = native();
        // The flag silences the queue's begin and end but not the filter warning. The silenced
        // events still succeed, with empty batches.
        flags.ignore_queue_events = ignore;
        EventProcessor p(flags, nullptr);
        auto a = feed(p, begin);
        auto b = feed(p, end);
        auto c = feed(p, desensitised);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(a->size(), ignore ? 0u : 1u);
        EXPECT_EQ(b->size(), ignore ? 0u : 1u);
        if (!ignore) {
            const auto& q = std::get<ev::QueueStatus>(a->front()).value;
            EXPECT_EQ(q.queue_id, "q1");
            EXPECT_EQ(q.queue_status, framework::llm::LLMRequestWaitInQueueEvent::QueueStatus::Begin);
        }
        ASSERT_EQ(c->size(), 1u);
        const auto& warning = std::get<ev::ContentFilterWarning>(c->front()).value;
        EXPECT_EQ(warning.hit_rule_name, "rule-a");
        EXPECT_EQ(warning.execute_point, "Pre");
    }
}

// A text-mode step that answers what it is scripted with and records what it was given.
class ScriptedTextMode final : public TextModeStep {
public:
    // One answer is used up per run, so a test must queue as many as the step will be called:
    // front() on an empty deque is undefined.
    std::deque<std::expected<TextModeCall, agent_v3::TaskError>> answers;
    // The text and the report flag of each run, in call order.
    std::vector<std::pair<std::string, bool>> seen;
    boost::asio::awaitable<std::expected<TextModeCall, agent_v3::TaskError>> run(std::string text,
                                                                               bool report) override {
        seen.emplace_back(text, report);
        auto answer = std::move(answers.front());
        answers.pop_front();
        co_return answer;
    }
};

TEST(EventProcessor, TextModeDropsStreamingErrorsAndFailsOnInvalidJsonAtDone) {
    using K = agent_v3::TaskError::Kind;
    // Both kinds end the answer with the same repair error; the kind decides its should_fix.
    for (auto [kind, should_fix] : {std::pair{K::LLMInvalidJSONError, false}, {K::LLMInvalidJSONShouldFixError, true}}) {
        auto step = std::make_shared<ScriptedTextMode>();
        // Answers the text event. Reading an unfinished reply may fail, so this error is swallowed
        // and the batch is empty.
        step->answers.push_back(std::unexpected(agent_v3::TaskError::of(K::SystemError, "x")));
        // Answers the done event, where the same kind of failure can no longer be put off.
        step->answers.push_back(std::unexpected(agent_v3::TaskError::of(kind, "{\"a\":")));
        EventProcessor p(ProcessorFlags{}, step);
        auto streaming = feed(p, text_output("{\"a\":"));
        ASSERT_TRUE(streaming);
        EXPECT_TRUE(streaming->empty());
        auto done = feed(p, adapter::DoneEvent{"stop"});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), std::string("RepairJSON error: {\"a\":, should_fix: ") +
                                           (should_fix ? "true" : "false"));
        ASSERT_EQ(step->seen.size(), 2u);
        EXPECT_FALSE(step->seen[0].second);
        // At done the step gets the text gathered so far once more, now with the report flag set.
        EXPECT_EQ(step->seen[1], (std::pair<std::string, bool>("{\"a\":", true)));
    }
}

TEST(EventProcessor, TextModeThroughTheClientLoopStep) {
    // No model service: a complete reply that does not read is not sent for repair.
    auto step = std::make_shared<plan::TextModeToolCallStep>(plan::ModelRepairScope());
    EventProcessor p(ProcessorFlags{}, step);
    const std::string reply =
        R"({"assistant":"Running it","toolcall":{"name":"RunCommand","thought":"list","params":{"command":"ls"}}})";
    // The first 40 characters end inside the key "name" of the toolcall object, so the call can be
    // read only once the second part has arrived.
    auto first = feed(p, text_output(reply.substr(0, 40)));
    auto second = feed(p, text_output(reply.substr(40)));
    auto done = feed(p, adapter::DoneEvent{"stop"});
    ASSERT_TRUE(first && second && done);
    const auto calls = calls_of(*second);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function.name, "RunCommand");
    EXPECT_EQ(calls[0].function.arguments, bj::parse(R"({"command":"ls"})"));
    EXPECT_EQ(calls[0].index, 0u);
    // Only the last event is checked, since the batch may hold others before the finish.
    EXPECT_TRUE(std::holds_alternative<ev::Finish>(done->back()));

    // Needs its own processor, as the first one still holds the finished reply; the step itself is
    // shared.
    EventProcessor bad(ProcessorFlags{}, step);
    // The array is cut off after "[1,", yet the piece still succeeds: an unreadable reply counts
    // as an error only at done.
    ASSERT_TRUE(feed(bad, text_output("{\"assistant\": \"x\", \"toolcall\": [1,")));
    auto failed = feed(bad, adapter::DoneEvent{"stop"});
    ASSERT_FALSE(failed);
    const auto* repair = std::get_if<le::RepairJSONError>(&failed.error());
    ASSERT_NE(repair, nullptr) << failed.error().text();
    // The real step marks this broken reply as one to fix, the same flag that the scripted case
    // above sets through its error kind.
    EXPECT_TRUE(repair->should_fix);
}

}  // namespace
