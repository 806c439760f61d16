// The table of attached rules on a migrated agent database: merging and overwriting a message's
// row, concurrent merges of one message, unreadable stored lists.

#include "domain/rules/rules_attachment.hpp"

#include "dal/suite_database.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace corvo::rules {
namespace {

// Every test writes under its own message id, so no test depends on rows another one left behind.
class RulesAttachmentRows : public dal_test::AgentDbSuite<RulesAttachmentRows> {
protected:
    // The base set-up runs first because the repository is built on db_.
    void SetUp() override {
        AgentDbSuite::SetUp();
        repository = std::make_shared<RulesAttachmentRepositoryImpl>(*db_);
    }
    // The session id is derived from the message id, so "m-race" is found again under "s-m-race".
    // It is built from r.message_id because the parameter has already been moved from.
    static RulesAttachment record(std::string message, std::vector<std::string> paths, std::int64_t created = 100) {
        RulesAttachment r;
        r.message_id = std::move(message);
        r.session_id = "s-" + r.message_id;
        r.agent_run_id = "run";
        r.attached_rules = std::move(paths);
        r.created_at = created;
        r.updated_at = created;
        return r;
    }
    std::shared_ptr<RulesAttachmentRepositoryImpl> repository;
};

TEST_F(RulesAttachmentRows, UpsertMergesIntoTheMessageRowAndOverwriteReplacesIt) {
    auto first = dal_test::run(repository->upsert(record("m-merge", {"a", "b"}, 100)));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->created_at, 100);
    EXPECT_TRUE(first->id);

    // The stored session, run, flag and creation time stay; only the paths grow, stored order first.
    auto other = record("m-merge", {"b", "c", "c"}, 999);
    other.session_id = "elsewhere";
    other.is_sub_agent_run = true;
    auto merged = dal_test::run(repository->upsert(other));
    ASSERT_TRUE(merged) << merged.error().text();
    // "b" is already stored and "c" comes twice in the new list, so duplicates drop out on both
    // sides: {a, b} merged with {b, c, c} gives {a, b, c}.
    EXPECT_EQ(merged->attached_rules, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(merged->created_at, 100);
    EXPECT_EQ(merged->session_id, "s-m-merge");
    EXPECT_FALSE(merged->is_sub_agent_run);
    // Reading the row back shows that the merge was stored and not just returned. The check below
    // needs two steps: the query succeeded, and it found a row.
    auto latest = dal_test::run(repository->get_latest_by_session("s-m-merge"));
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->attached_rules, (std::vector<std::string>{"a", "b", "c"}));

    auto cleared = dal_test::run(repository->upsert_overwrite(record("m-merge", {})));
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->attached_rules.empty());
    latest = dal_test::run(repository->get_latest_by_session("s-m-merge"));
    ASSERT_TRUE(latest && *latest);
    EXPECT_TRUE((*latest)->attached_rules.empty());
}

TEST_F(RulesAttachmentRows, ConcurrentMergesOfOneMessageKeepEveryPath) {
    // The row exists before the race, so the merges below all extend a row and none has to create
    // it.
    ASSERT_TRUE(dal_test::run(repository->upsert(record("m-race", {"base"}))));
    // Many merges of the same existing row at once: none may lose another's path.
    std::vector<std::future<common::RepoResult<RulesAttachment>>> running;
    // use_future starts a coroutine without waiting for it, so all 24 are launched before the
    // first result is collected.
    for (int i = 0; i < 24; ++i)
        running.push_back(boost::asio::co_spawn(base::task_runtime().executor(),
                                                repository->upsert(record("m-race", {"p" + std::to_string(i)})),
                                                boost::asio::use_future));
    // get() blocks until that merge is done; the row may be read only after the last one.
    for (auto& f : running) ASSERT_TRUE(f.get());
    auto latest = dal_test::run(repository->get_latest_by_session("s-m-race"));
    ASSERT_TRUE(latest && *latest);
    const auto& paths = (*latest)->attached_rules;
    // One base path and 24 new ones make 25. The order of the new paths is left open, since merges
    // may finish in any order.
    EXPECT_EQ(paths.size(), 25u);
    EXPECT_EQ(paths.front(), "base");
    for (int i = 0; i < 24; ++i)
        EXPECT_NE(std::find(paths.begin(), paths.end(), "p" + std::to_string(i)), paths.end()) << i;
}

TEST_F(RulesAttachmentRows, AnUnreadableStoredListReadsEmptyAndIsRewrittenByAMerge) {
    auto stored = dal_test::run(repository->upsert(record("m-bad", {"a"})));
    ASSERT_TRUE(stored);
    // The bad text is written with plain SQL, past the repository.
    auto broken = dal_test::run(db_->execute_statement(
        {"UPDATE rules_attachment SET attached_rules = 'not json' WHERE id = ?", {dal::SqlValue(std::int64_t{*stored->id})}}));
    ASSERT_TRUE(broken);
    auto latest = dal_test::run(repository->get_latest_by_session("s-m-bad"));
    ASSERT_TRUE(latest && *latest);
    EXPECT_TRUE((*latest)->attached_rules.empty());
    // The merge starts from the empty list that was read, so "a" is gone and the row holds "b"
    // alone.
    auto merged = dal_test::run(repository->upsert(record("m-bad", {"b"})));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->attached_rules, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace corvo::rules
