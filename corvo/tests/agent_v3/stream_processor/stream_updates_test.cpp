// The updates' params and labels as a processed stream sends them: the measure of grown and
// written params, compaction labels, the default tool, and the service notices.
#include "stream_processor_fixture.hpp"
#include "domain/agent_v3/agents/subagent/planning/stream_processor/processing_detail.hpp"

#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/notification_payload.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace stream_processor_test {

// A snapshot whose strings only grew is measured from the last length and its new bytes.
TEST(StreamEvents, GrownParamsAreMeasuredByTheirNewBytes) {
    struct Case {
        const char* before;
        const char* grown;
        bool measured_by_growth;
    };
    const std::vector<Case> cases = {
        {R"({"path":"a","content":"line"})", R"({"path":"a","content":"line\nnext \"q\" \\ \u0001"})", true},
        {R"({"a":[1,"x",{"b":"y"}],"n":null,"t":true,"d":1.5})", R"({"a":[1,"xx",{"b":"yz"}],"n":null,"t":true,"d":1.5})", true},
        {R"({"a":"x"})", R"({"a":"x"})", true},
        {R"({"a":"xy"})", R"({"a":"x"})", false},          // shorter
        {R"({"a":"xy"})", R"({"a":"zy"})", false},         // changed, not grown
        {R"({"a":"x"})", R"({"a":"x","b":"y"})", false},   // a member more
        {R"({"a":"x","b":"y"})", R"({"b":"y","a":"x"})", false},  // another order
        {R"({"a":[1]})", R"({"a":[1,2]})", false},
        {R"({"a":1})", R"({"a":2})", false},
        {R"({"a":1})", R"({"a":"1"})", false},
    };
    for (const auto& c : cases) {
        const bj::value before = bj::parse(c.before);
        const bj::value grown = bj::parse(c.grown);
        const std::optional<std::uint64_t> growth = sp::detail::json_text_growth(before, grown);
        ASSERT_EQ(growth.has_value(), c.measured_by_growth) << c.grown;
        if (growth) {
            EXPECT_EQ(bj::serialize(before).size() + *growth, bj::serialize(grown).size()) << c.grown;
        }
        // Whichever way, the measure is the written length.
        sp::StreamProcessorContext::TextProgress progress;
        progress.measured_key = "k";
        progress.measured_length = bj::serialize(before).size();
        EXPECT_EQ(sp::detail::measure_params(progress, "k", &before, &grown), bj::serialize(grown).size()) << c.grown;
    }
}

TEST(StreamEvents, CompactionTurnsLabelTheirUpdates) {
    struct Case {
        CompactionKind kind;
        std::optional<bool> hide;
        std::optional<std::string> plan_type;
    };
    for (const Case& c : {Case{CompactionKind::NotCompacted, std::nullopt, std::nullopt},
                          Case{CompactionKind::Manual, std::nullopt, "Compact"},
                          Case{CompactionKind::AutoVisible, std::nullopt, "Compact"},
                          Case{CompactionKind::AutoHidden, true, std::nullopt}}) {
        World w;
        auto ctx = w.context();
        run(sp::handle_text(ctx, c.kind, std::nullopt, cl::ReplyText("summary so far")));
        auto updates = w.updates();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].hide, c.hide) << int(c.kind);
        EXPECT_EQ(updates[0].plan_type, c.plan_type) << int(c.kind);
    }
}

TEST(StreamEvents, SnapshotsAreSentWhenTheirParamsGrow) {
    World w;
    w.throttle = true;
    auto ctx = w.context();
    auto r = process(w, ctx,
                     {call("a", R"({"path":"a"})"), call("a", R"({"path":"a"})"), call("a", R"({"path":"ab"})"),
                      call("a", R"({"path":"abcdefgh"})", 0, std::string("why")), finish()});
    ASSERT_TRUE(r);
    auto updates = w.updates();
    // The first snapshot (first growth), then the one whose reasoning is new: the params of the
    // others grew by less than the threshold.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(bj::serialize(*updates[0].params), R"({"path":"a"})");
    EXPECT_EQ(updates[0].agent_id, "agent-1");
    EXPECT_EQ(updates[0].sub_agent_call_description, std::nullopt);
    EXPECT_EQ(bj::serialize(*updates[1].params), R"({"path":"abcdefgh"})");
    EXPECT_EQ(updates[1].reasoning_content, "why");

    // Without the throttle a snapshot that did not grow is sent all the same.
    World u;
    auto plain = u.context();
    ASSERT_TRUE(process(u, plain, {call("a", "{}"), call("a", "{}"), finish()}));
    EXPECT_EQ(u.updates().size(), 2u);
}

// The params gate measures the JSON text the IDE would get: the count must be the written length.
TEST(StreamEvents, ParamsAreMeasuredAsTheirWrittenText) {
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
    // Long plain stretches with one escape here and there, at every place in a word of eight.
    std::string sparse;
    for (int i = 0; i < 40; ++i) sparse += std::string(static_cast<std::size_t>(i), 'x') + "\"\x7f\x01\\";
    // Line feeds alone in a word, and beside other escapes.
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += std::string(static_cast<std::size_t>(i % 11), 'y') + (i % 3 ? "\n" : "\n\t\"\x1f");
    const std::vector<bj::value> values = {
        nullptr, true, false, 0, -1, 42, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(), 1.5, -0.0, 1e300, "", bj::value(bj::string_view(every_byte)),
        bj::value(bj::string_view(sparse)), bj::value(bj::string_view(lines)),
        "h\u00e9llo \"q\" \\ /", bj::array{}, bj::object{},
        bj::parse(R"({"path":"a\nb","list":[1,[2,{}],"x\ty"],"n":{"k\"":null}})"),
    };
    for (const auto& v : values) EXPECT_EQ(sp::detail::json_text_size(v), bj::serialize(v).size()) << bj::serialize(v);
}

TEST(StreamEvents, DefaultToolShowsTextAsItsParameter) {
    World w;
    auto ctx = w.context(sp::DefaultTool{"response_to_user", "summary"});
    run(sp::handle_text(ctx, CompactionKind::NotCompacted, std::nullopt, cl::ReplyText("All done")));
    auto updates = w.updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].name, "response_to_user");
    EXPECT_EQ(bj::serialize(*updates[0].params), R"({"summary":"All done"})");
    EXPECT_FALSE(updates[0].thought);
    // The entry itself keeps the text as its thought.
    EXPECT_EQ(ctx->tool_call_cache->entries().begin()->second.thought, "All done");
}

TEST(StreamEvents, ServiceNoticesReachTheSinkInOrder) {
    World w;
    w.throttle = true;
    cl::LLMRequestWaitInQueueEvent queued;
    queued.queue_id = "q1";
    queued.position = 3;
    queued.queue_status = cl::LLMRequestWaitInQueueEvent::QueueStatus::Begin;
    cl::LLMFeeUsageEvent fee;
    fee.contact_type = 2;
    fee.remaining_usage = 7;
    fee.upgrade_fee = true;
    fee.usage_type = "4";
    fee.already_usage = 9;
    cl::LLMNotifyUsageEvent notice;
    notice.notify_type = "Exhaust";
    notice.usage_type = 1;
    notice.msg = "no more";
    notice.button = bj::parse(R"({"action_type":1,"product_type":2})");
    cl::LLMContentFilterWarningEvent warning{"r1", "rule", 2, "Post"};
    auto ctx = w.context();
    ASSERT_TRUE(process(w, ctx,
                        {ev::QueueStatus{queued}, text("a"), ev::FeeUsage{fee}, ev::NotifyUsage{notice},
                         ev::QueueStatus{queued}, ev::ContentFilterWarning{warning}, finish()}));
    auto events = w.sent();
    // The text's update, the notices unthrottled in stream order, then the answer's finish call.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_TRUE(std::holds_alternative<fe::Queuing>(events[0]));
    EXPECT_TRUE(std::holds_alternative<fe::ToolcallUpdate>(events[1]));
    EXPECT_TRUE(std::holds_alternative<fe::FeeUsage>(events[2]));
    EXPECT_TRUE(std::holds_alternative<fe::NotifyUsage>(events[3]));
    EXPECT_TRUE(std::holds_alternative<fe::Queuing>(events[4]));
    EXPECT_TRUE(std::holds_alternative<fe::ContentFilterWarning>(events[5]));
    EXPECT_TRUE(std::holds_alternative<fe::ToolcallUpdate>(events[6]));

    // Each notice reads as the record the IDE's conversion expects.
    auto q = json::from_value<chat::RequestWaitInQueueEvent>(std::get<fe::Queuing>(events[0]).event);
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->queue_id, "q1");
    EXPECT_EQ(q->position, 3u);
    EXPECT_EQ(q->queue_status, chat::QueueStatus::begin);
    auto f = json::from_value<chat::FeeUsageEvent>(std::get<fe::FeeUsage>(events[2]).event);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->contact_type, 2u);
    EXPECT_EQ(f->remaining_usage, 7u);
    EXPECT_EQ(f->upgrade_fee, 1u);
    EXPECT_EQ(f->usage_type, 4u);
    EXPECT_EQ(f->already_usage, "9");
    auto n = json::from_value<chat::NotifyUsageEvent>(std::get<fe::NotifyUsage>(events[3]).event);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(n->notify_type, commercial::NotifyType::Exhaust);
    EXPECT_EQ(n->msg, "no more");
    ASSERT_TRUE(n->button);
    ASSERT_EQ(n->button->size(), 1u);
    EXPECT_EQ((*n->button)[0].product_type, 2u);
    auto c = json::from_value<chat_turn::ContentFilterWarning>(std::get<fe::ContentFilterWarning>(events[5]).event);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->hit_rule_name, "rule");
    EXPECT_EQ(c->action_type, chat_turn::ContentFilterActionType::Desensitize);
    EXPECT_EQ(c->execute_point, chat_turn::ContentFilterExecutePoint::Post);
}

}  // namespace stream_processor_test
