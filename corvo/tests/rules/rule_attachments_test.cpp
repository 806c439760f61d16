// What a conversation was given of its rules, over an in-memory attachment store: the memory of
// the main agent and of a sub-agent, the claims of one message, and failing lookups.

#include "domain/rules/rule_service.hpp"

#include "domain/common/repository_error.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace corvo::rules {
namespace {

using namespace std::chrono_literals;

// Starts the coroutine on a strand of its own and blocks the test thread until the result is
// there, so a test reads as a plain sequence of calls. An exception that leaves the coroutine is
// rethrown by get().
template <class T>
T run_sync(boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work),
                                      boost::asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not finish";
        // There is no T to return here, and the unfinished coroutine may still use the test's
        // locals, so returning to the test would leave it running over destroyed objects.
        std::abort();
    }
    return done.get();
}

// Rows in insertion order; the latest is the last of its kind.
class MemoryRows final : public RulesAttachmentRepository {
public:
    std::vector<RulesAttachment> rows;
    // Makes the two lookups fail and leaves the writes working, so a recording that fails under it
    // failed while reading the earlier memory.
    bool failing = false;
    // Affects upsert() but not upsert_overwrite(); lookups go on working.
    bool failing_upsert = false;
    // Counts calls of both write operations, failed ones included, so an unchanged count shows
    // that no write was tried.
    int upserts = 0;

    // Rows of sub-agent runs are passed over even when they carry the same session id; otherwise a
    // sub-agent's list would become the main agent's memory.
    Task<std::optional<RulesAttachment>> get_latest_by_session(std::string session_id) override {
        if (failing) co_return std::unexpected(common::system_error("disk gone"));
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            if (it->session_id == session_id && !it->is_sub_agent_run) co_return *it;
        co_return std::nullopt;
    }
    Task<std::optional<RulesAttachment>> get_latest_by_agent_run(std::string agent_run_id) override {
        if (failing) co_return std::unexpected(common::system_error("disk gone"));
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            if (it->agent_run_id == agent_run_id && it->is_sub_agent_run) co_return *it;
        co_return std::nullopt;
    }
    // One row per message id. A second record for the message adds the paths the row lacks, after
    // those it has, and leaves its other fields alone. A first record is stored as it comes, with
    // its duplicates, so a list without duplicates in a new row is the service's doing.
    Task<RulesAttachment> upsert(RulesAttachment record) override {
        ++upserts;
        if (failing_upsert) co_return std::unexpected(common::system_error("disk full"));
        for (auto& row : rows)
            if (row.message_id == record.message_id) {
                for (const auto& path : record.attached_rules)
                    if (std::find(row.attached_rules.begin(), row.attached_rules.end(), path) == row.attached_rules.end())
                        row.attached_rules.push_back(path);
                co_return row;
            }
        rows.push_back(record);
        co_return record;
    }
    // Replaces the list instead of merging, which is how a row can become empty. An existing row
    // keeps its place in `rows`, so overwriting an old message does not make it the latest.
    Task<RulesAttachment> upsert_overwrite(RulesAttachment record) override {
        ++upserts;
        for (auto& row : rows)
            if (row.message_id == record.message_id) {
                row.attached_rules = record.attached_rules;
                co_return row;
            }
        rows.push_back(record);
        co_return record;
    }
    // Reports success and leaves the rows in place.
    Task<void> delete_by_message_ids(std::vector<std::string>) override { co_return common::RepoResult<void>{}; }
};

TEST(RuleAttachments, ARuleIsOfferedOncePerMemoryAndClaimedOncePerMessage) {
    auto rows = std::make_shared<MemoryRows>();
    // No rule source is needed here: the test goes through the attachment operations, which take
    // paths as given.
    RuleServiceImpl tracker(nullptr, rows);
    // The answer is an expected bool, and the two checks used on it differ. Comparing with false
    // asks for a successful refusal, while EXPECT_FALSE on the answer itself asks for a failed
    // lookup. Mixing them up would let a store error pass for a refusal.
    auto ask = [&](const char* path, const char* message, std::optional<std::string> run_id = {}, bool sub = false) {
        return run_sync(tracker.should_attach_rule("s1", std::move(run_id), sub, path, std::string(message)));
    };
    // Nothing recorded: yes; the same rule again for the same message lost the race.
    EXPECT_EQ(ask("/r/a.md", "m1"), true);
    EXPECT_EQ(ask("/r/a.md", "m1"), false);
    // Counts messages with open claims, not calls: two questions about m1 make one.
    EXPECT_EQ(tracker.pending_messages(), 1u);

    // a.md is named twice on purpose: the store keeps a first record as it comes, so the two-entry
    // list below shows that the tracker removed the repeat.
    ASSERT_TRUE(run_sync(tracker.record_attached_rules("s1", std::nullopt, false, "m1", {"/r/a.md", "/r/b.md", "/r/a.md"})));
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0].attached_rules, (std::vector<std::string>{"/r/a.md", "/r/b.md"}));
    EXPECT_EQ(tracker.pending_messages(), 0u) << "recording releases the claims";

    // The next message's memory is the session's row: a and b are not offered again, c is; its
    // row starts as a copy of the earlier list.
    EXPECT_EQ(ask("/r/a.md", "m2"), false);
    EXPECT_EQ(ask("/r/c.md", "m2"), true);
    ASSERT_TRUE(run_sync(tracker.record_attached_rules("s1", std::nullopt, false, "m2", {"/r/c.md"})));
    ASSERT_EQ(rows->rows.size(), 2u);
    EXPECT_EQ(rows->rows[1].message_id, "m2");
    EXPECT_EQ(rows->rows[1].attached_rules, (std::vector<std::string>{"/r/a.md", "/r/b.md", "/r/c.md"}));
    // The row of m1 still has its two paths: m2 got a copy, and recording c.md did not reach back
    // into the earlier row.
    EXPECT_EQ(rows->rows[0].attached_rules.size(), 2u);

    // A sub-agent has its run's own memory: it gets a again; without a run id it has none.
    EXPECT_EQ(ask("/r/a.md", "m3", std::string("run-1"), true), true);
    ASSERT_TRUE(run_sync(tracker.record_attached_rules("s1", std::string("run-1"), true, "m3", {"/r/a.md"})));
    EXPECT_TRUE(rows->rows.back().is_sub_agent_run);
    EXPECT_EQ(rows->rows.back().agent_run_id, "run-1");
    EXPECT_EQ(ask("/r/a.md", "m4", std::nullopt, true), true);
    EXPECT_FALSE(run_sync(tracker.record_attached_rules("s1", std::nullopt, true, "m4", {"/r/a.md"})));

    // Nothing to record stores nothing; a failing store fails both operations.
    const int upserts = rows->upserts;
    EXPECT_TRUE(run_sync(tracker.record_attached_rules("s1", std::nullopt, false, "m5", {})));
    EXPECT_EQ(rows->upserts, upserts);
    rows->failing = true;
    EXPECT_FALSE(ask("/r/z.md", "m6"));
    // The double's upsert() ignores `failing`, so this failure comes from the lookup that precedes
    // the write.
    EXPECT_FALSE(run_sync(tracker.record_attached_rules("s1", std::nullopt, false, "m6", {"/r/z.md"})));
}

// A claim stands for an attachment in progress. If it stayed after a failure, the rule would be
// refused for the rest of the message although the model was not given it, so both failure paths
// are followed by the same question again.
TEST(RuleAttachments, AClaimEndsWhenItsCheckOrItsRecordingFails) {
    auto rows = std::make_shared<MemoryRows>();
    RuleServiceImpl tracker(nullptr, rows);
    auto ask = [&](const char* path, const char* message) {
        return run_sync(tracker.should_attach_rule("s1", std::nullopt, false, path, std::string(message)));
    };
    // A failed recording: the rule is offered again later in the same message.
    EXPECT_EQ(ask("/r/a.md", "m1"), true);
    // Lookups still work, so the recording gets as far as the write and fails there.
    rows->failing_upsert = true;
    EXPECT_FALSE(run_sync(tracker.record_attached_rules("s1", std::nullopt, false, "m1", {"/r/a.md"})));
    EXPECT_EQ(tracker.pending_messages(), 0u);
    rows->failing_upsert = false;
    // A true answer needs both things: no claim left from the first try, and no row written by the
    // failed one.
    EXPECT_EQ(ask("/r/a.md", "m1"), true);
    ASSERT_TRUE(run_sync(tracker.record_attached_rules("s1", std::nullopt, false, "m1", {"/r/a.md"})));

    // A failed check gives up its claim; a sub-agent recording without a run id does as well.
    rows->failing = true;
    EXPECT_FALSE(ask("/r/b.md", "m2"));
    rows->failing = false;
    EXPECT_EQ(ask("/r/b.md", "m2"), true);
    EXPECT_EQ(run_sync(tracker.should_attach_rule("s1", std::nullopt, true, "/r/c.md", std::string("m3"))), true);
    EXPECT_FALSE(run_sync(tracker.record_attached_rules("s1", std::nullopt, true, "m3", {"/r/c.md"})));
    // The second true shows that the refused recording let go of c.md; with the claim still held,
    // this would be false like a lost race.
    EXPECT_EQ(run_sync(tracker.should_attach_rule("s1", std::nullopt, true, "/r/c.md", std::string("m3"))), true);
}

TEST(RuleAttachments, ARuleRefusedFromMemoryIsOfferedAgainAfterACompactionOfTheSameMessage) {
    auto rows = std::make_shared<MemoryRows>();
    RuleServiceImpl tracker(nullptr, rows);
    EXPECT_EQ(run_sync(tracker.should_attach_rule("s1", std::nullopt, false, "/r/a.md", std::string("m1"))), true);
    ASSERT_TRUE(run_sync(tracker.record_attached_rules("s1", std::nullopt, false, "m1", {"/r/a.md"})));
    // Refused because it was given: the refused call holds no claim.
    EXPECT_EQ(run_sync(tracker.should_attach_rule("s1", std::nullopt, false, "/r/a.md", std::string("m2"))), false);
    // The check matters for the last line of the test: a claim kept by the refused call would
    // block a.md for m2 even after the memory is cleared.
    EXPECT_EQ(tracker.pending_messages(), 0u);
    // Clearing gives m2 a row with an empty list. Being the latest of the session, it hides the
    // row of m1, which still names a.md.
    ASSERT_TRUE(run_sync(tracker.clear_rules_on_compress("s1", std::nullopt, false, "m2")));
    EXPECT_EQ(run_sync(tracker.should_attach_rule("s1", std::nullopt, false, "/r/a.md", std::string("m2"))), true);
}

TEST(RuleAttachments, ClaimsOfTooManyMessagesAreDroppedTogether) {
    auto rows = std::make_shared<MemoryRows>();
    RuleServiceImpl tracker(nullptr, rows);
    // The bound is inclusive, so one message more than the limit asks. No row exists yet, so the
    // answers are yes and each message keeps a claim.
    for (std::size_t i = 0; i <= RuleServiceImpl::max_pending_messages; ++i)
        (void)run_sync(tracker.should_attach_rule("s1", std::nullopt, false, "/r/a.md", "m" + std::to_string(i)));
    // Going past the limit by checks alone drops nothing; the count may stand above it until a
    // recording comes.
    EXPECT_EQ(tracker.pending_messages(), RuleServiceImpl::max_pending_messages + 1);
    // "other" held no claim itself, so the drop to zero is due to the limit and not to the usual
    // release.
    ASSERT_TRUE(run_sync(tracker.record_attached_rules("s1", std::nullopt, false, "other", {"/r/b.md"})));
    EXPECT_EQ(tracker.pending_messages(), 0u);
}

// One project rule for the TypeScript files.
RuleDetailsFetch one_file_rule() {
    // The lambda captures nothing and takes its parameters by value, so the coroutine does not
    // depend on the closure staying alive. Context and target files are ignored; scopes other than
    // "project" get an empty reply.
    return [](chat::AgentContext, std::string scope, std::optional<std::vector<std::string>>)
               -> boost::asio::awaitable<std::expected<ide_command::GetRulesDetailsResponse, std::string>> {
        ide_command::GetRulesDetailsResponse reply;
        if (scope == "project") {
            ide_command::RuleDetail rule;
            rule.file_path = "/r/ts.md";
            rule.content = "use strict types";
            rule.mode = "applyToSpecificFiles";
            rule.metadata = boost::json::parse(R"({"globs":["*.ts"]})");
            reply.rules.push_back(std::move(rule));
        }
        co_return reply;
    };
}

TEST(RuleAttachments, AFilesRulesAreGivenOnceAndAgainAfterTheClearMarker) {
    auto rows = std::make_shared<MemoryRows>();
    RuleServiceImpl service(one_file_rule(), rows);
    (void)run_sync(service.load_rules(chat::AgentContext{}, std::nullopt));
    // Asks for the same file under a given message id and returns how many rules came back; what
    // comes is also recorded, so the order of the calls below matters.
    auto given = [&](const char* message) {
        auto rules = run_sync(service.get_and_record_rules_for_file("src/a.ts", std::string("s1"), std::nullopt, false,
                                                                    std::string(message)));
        return rules.size();
    };
    EXPECT_EQ(given("m1"), 1u);
    EXPECT_EQ(given("m1"), 0u) << "recorded for the message";
    EXPECT_EQ(given("m2"), 0u) << "the session's memory holds it";
    // Without a session every matching rule comes, and nothing is recorded.
    const int upserts = rows->upserts;
    // The count is 1 although the session already holds the rule: without a session id there is no
    // memory to filter by.
    EXPECT_EQ(run_sync(service.get_filtered_rules_for_file("src/a.ts", std::nullopt, std::nullopt, false,
                                                           std::string("m2")))
                  .size(),
              1u);
    EXPECT_EQ(rows->upserts, upserts);

    // The compaction hook of a sub-agent clears nothing; the main agent's stores the marker.
    auto hook = [&](std::optional<std::string> agent, std::optional<std::string> main) {
        // The two ids decide whose run it is: "sub" against "main" is skipped, while "main"
        // against "main" clears the memory.
        CompressRunContext run{"s1", "m3", std::move(agent), std::move(main)};
        return run_sync(service.on_compress(std::move(run))).value();
    };
    EXPECT_EQ(hook(std::string("sub"), std::string("main")), boost::json::value("skip_on_sub_agent"));
    // The skipped hook left the earlier row as the latest, so the rule is still refused.
    EXPECT_EQ(given("m3"), 0u);
    EXPECT_EQ(hook(std::string("main"), std::string("main")), boost::json::value("rule_attachments_cleared"));
    // An empty list differs from a missing row: the lookup finds this row first and stops, so the
    // older lists no longer count.
    EXPECT_TRUE(rows->rows.back().attached_rules.empty()) << "the clear marker";
    EXPECT_EQ(given("m3"), 1u) << "attached again after the marker";

    // As the plan loop's "rule" context: an agent run is a sub-agent's.
    boost::json::value sub_input = {{"agent_context", {{"chat_session_id", "s1"}, {"agent_run_id", "run-1"}}},
                                    {"message_id", "m4"}};
    EXPECT_EQ(run_sync(service.obtain(sub_input)).value(), boost::json::value("skip_on_sub_agent"));
    // The same message without a run id, so the run id alone makes the difference between skipping
    // and clearing.
    boost::json::value main_input = {{"agent_context", {{"chat_session_id", "s1"}}}, {"message_id", "m4"}};
    EXPECT_EQ(run_sync(service.obtain(main_input)).value(), boost::json::value("rule_attachments_cleared"));
    // The previous step put the rule back into the row of m3; a new row for m4 therefore has to
    // come after it.
    EXPECT_EQ(rows->rows.back().message_id, "m4");
    EXPECT_TRUE(rows->rows.back().attached_rules.empty());
}

}  // namespace
}  // namespace corvo::rules
