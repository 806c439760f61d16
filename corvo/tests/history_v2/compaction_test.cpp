// The compaction decision and its bookkeeping, and the prompt render limit, over a real database.
#include "storage_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/history_v2/history_v2_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"

namespace history_test {
namespace {

class Compaction : public HistoryDbSuite<Compaction> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                         nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                         HistoryServiceHooks{no_query_limit});
        context.chat_session_id = fresh("s");
        model = std::make_shared<model::CustomModel>();
        model->prompt_max_tokens = 1000;
        message_id = fresh("m");
    }
    HistoryV2Entity add(std::int64_t tokens, std::optional<std::uint32_t> usage = std::nullopt,
                        std::optional<AccumulatedSummary> summary = std::nullopt) {
        auto r = record(*context.chat_session_id, message_id);
        r.token_usage = tokens;
        r.compress_token_usage = usage;
        r.accumulated_summary = std::move(summary);
        EXPECT_TRUE(run(repo->create(r)));
        return r;
    }
    CompactDecision decide() {
        auto d = run(service->check_compact_decision(context, nullptr, model, {message_id}, std::nullopt));
        EXPECT_TRUE(d);
        return d.value_or(CompactDecision::NoCompact);
    }
    std::vector<HistoryV2Entity> stored() {
        return run(repo->get_history_messages_by_message_id(message_id, std::nullopt)).value();
    }
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    chat::AgentContext context;
    std::shared_ptr<model::CustomModel> model;
    std::string message_id;
};

TEST_F(Compaction, DecisionFromTheMeasuredUsage) {
    EXPECT_EQ(decide(), CompactDecision::NoCompact);  // no records
    add(10, 1000);
    EXPECT_EQ(decide(), CompactDecision::NoCompact);  // equal to the threshold does not trigger
    add(10, 1001);
    EXPECT_EQ(decide(), CompactDecision::SyncCompact);
    model->extra_config = extra_config_of({{"v3_async_compaction_token_limit_ratio", 0.5}});
    add(10, 600);
    EXPECT_EQ(decide(), CompactDecision::AsyncCompact);
}

TEST_F(Compaction, APendingSummaryIsAppliedOverTheSyncThreshold) {
    model->extra_config = extra_config_of({{"v3_async_compaction_token_limit_ratio", 0.5}});
    add(10, 200, AccumulatedSummary{"old", {}, {}, {}, true});
    auto pending = add(10, 700, AccumulatedSummary{"new summary", {}, std::nullopt, 50, false});
    add(10, 1200);
    // 1200 - (700 - 200) + 50 = 750: above the async threshold (500) only.
    EXPECT_EQ(decide(), CompactDecision::AsyncCompact);
    EXPECT_TRUE(stored()[1].accumulated_summary->accumulated_summary_used);
    // Between the thresholds a pending summary holds the background compaction back.
    add(10, 600, AccumulatedSummary{"waiting", {}, {}, {}, false});
    add(10, 600);
    EXPECT_EQ(decide(), CompactDecision::NoCompact);
}

TEST_F(Compaction, UsageIsEstimatedPastTheLastMeasurement) {
    add(10, 990);
    auto user = record(*context.chat_session_id, message_id, std::string(100, 'x'));  // 38 tokens
    user.content_source = "user_input";
    ASSERT_TRUE(run(repo->create(user)));
    EXPECT_EQ(decide(), CompactDecision::SyncCompact);
    // An assistant answer is already part of the measured usage: it adds nothing.
    EXPECT_TRUE(run(repo->mark_deleted_by_message_ids({message_id})));
    add(10, 990);
    add(10);
    EXPECT_EQ(decide(), CompactDecision::NoCompact);
}

TEST_F(Compaction, BookkeepingOperations) {
    auto empty = run(service->get_compress_token_usage(context, nullptr, {message_id}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "No history messages found");
    EXPECT_TRUE(run(service->is_latest_history_v2_agent(context, nullptr, {message_id})).value());
    EXPECT_FALSE(run(service->compress_history_messages(context, nullptr, model, {message_id})).value());

    add(100);
    ASSERT_TRUE(run(service->update_compact_token_usage(context, nullptr, {message_id}, std::nullopt, 321)));
    EXPECT_EQ(run(service->get_compress_token_usage(context, nullptr, {message_id})).value(), 321u);
    add(5);
    EXPECT_EQ(run(service->get_compress_token_usage(context, nullptr, {message_id})).value(), 326u);
    // Records without an agent type are not an early agent's.
    EXPECT_FALSE(run(service->is_latest_history_v2_agent(context, nullptr, {message_id})).value());

    ASSERT_TRUE(run(service->add_accumulated_summary(context, nullptr, {message_id}, std::nullopt,
                                                     AccumulatedSummary{"s", {}, {}, {}, false})));
    EXPECT_EQ(stored().back().accumulated_summary->summary, "s");
}

TEST_F(Compaction, CheckpointMovesForward) {
    for (int i = 0; i < 6; ++i) add(3000);
    EXPECT_TRUE(run(service->compress_history_messages(context, nullptr, model, {message_id})).value());
    EXPECT_TRUE(stored()[4].summarized_above);
    // Again at the same place: the token limit is halved (4000 keeps only the newest).
    EXPECT_TRUE(run(service->compress_history_messages(context, nullptr, model, {message_id})).value());
    EXPECT_TRUE(stored()[5].summarized_above);
}

TEST_F(Compaction, RenderLimitCases) {
    auto limit = [&](std::uint64_t total) {
        return run(service->calc_prompt_render_token_limit(context, nullptr, model, {message_id}, total)).value();
    };
    EXPECT_EQ(limit(100000), 100000u);  // no history
    for (int i = 0; i < 8; ++i) add(10000);
    EXPECT_EQ(limit(100000), 20000u);  // 80000 + 15000 fit
    add(10000);
    add(10000);
    // 100000 of history: the kept window takes nothing (10000 > 8000), only the summary is left.
    EXPECT_EQ(limit(100000), 15000u);
    const std::uint64_t summary_only = 100000 - limit(100000);
    EXPECT_EQ(summary_only, 85000u);
    EXPECT_LT(limit(10000), 10000u);  // beside the summary only the rest
}

TEST(CompactDecisions, PendingSummarySelection) {
    auto with = [](std::optional<bool> used) {
        HistoryV2Entity r;
        if (used) r.accumulated_summary = AccumulatedSummary{"s", {}, {}, {}, *used};
        return r;
    };
    auto p = select_pending_accumulated_summary({with(false), with(true), with(std::nullopt), with(false), with(false)});
    EXPECT_EQ(p.last_used, 1u);
    EXPECT_EQ(p.candidate, 3u);
    p = select_pending_accumulated_summary({with(false), with(true)});
    EXPECT_FALSE(p.candidate);
    EXPECT_EQ(compact_decision_name(CompactDecision::SyncCompact), "SyncCompact");
}

}  // namespace
}  // namespace history_test
