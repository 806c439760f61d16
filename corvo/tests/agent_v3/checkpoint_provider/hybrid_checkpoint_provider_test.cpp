// The hybrid checkpoint provider on an encrypted agent database: the durable row under a "ckpt_" id,
// the transient part filed in memory and filled back in on load, a restart (a provider without the
// entry) completed from its fallback, and the not-found and unreadable cases.

#include "dal/suite_database.hpp"

#include "domain/agent_v3/checkpoint_provider/hybrid/hybrid_checkpoint_provider.hpp"
#include "domain/agent_v3/types/checkpoint_config.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

namespace {

using namespace corvo;
using namespace corvo::agent_v3;
using agent_v3::checkpoint_provider::HybridCheckpointProvider;
using dal_test::run;
namespace fcp = framework::agent::checkpoint;

RenderResult rendered(std::string prompt) {
    RenderResult r;
    r.system_prompt = std::move(prompt);
    r.total_token_limit = 9;
    return r;
}

GenTaskContext task_input(std::string message_id) {
    GenTaskContext c;
    c.message_id = std::move(message_id);
    c.chat_session_id = "s1";
    c.agent_context.user_info.token = "login-token";
    return c;
}

fcp::CheckPoint checkpoint_of(std::string task_id, std::optional<RenderCache> cache, GenTaskContext input) {
    UserState user;
    user.turns = 4;
    user.has_render_user_prompt = true;
    user.render_cache = std::move(cache);
    V2RunTaskConfig config;
    config.task_id = task_id;
    config.original_user_input = "fix it";
    config.max_turns = 30;
    config.gen_task_context = std::move(input);
    fcp::CheckPoint cp;
    cp.session_id = "s1";
    cp.message_id = "m1";
    cp.user_message_id = "u1";
    cp.task_id = std::move(task_id);
    cp.state.state = framework::DynData::of(std::move(user));
    cp.graph_state = {"corvo::domain::agent_v3::agents::subagent::call_tool::CallToolStateHandler", "__INTERRUPT__",
                      boost::json::value(nullptr)};
    cp.config = std::make_shared<const framework::DynData>(framework::DynData::of(std::move(config)));
    cp.history_pendings = std::make_shared<framework::agent::HistoryPendings>();
    cp.history_pending_results = std::make_shared<framework::agent::HistoryPendingResults>();
    cp.agent_call_info_list = std::make_shared<framework::agent::AgentCallList>();
    return cp;
}

const UserState& user_state(const fcp::CheckPoint& cp) { return *cp.state.state.get<UserState>(); }
const V2RunTaskConfig& run_config(const fcp::CheckPoint& cp) { return *cp.config->get<V2RunTaskConfig>(); }

class HybridCheckpointProviderTest : public dal_test::AgentDbSuite<HybridCheckpointProviderTest> {
protected:
    std::shared_ptr<checkpoint::CheckPointService> service() {
        return checkpoint::make_checkpoint_service(*db_, checkpoint_document_codec());
    }
};

TEST_F(HybridCheckpointProviderTest, SaveAndLoadRoundTripTheRunsOwnTransientPart) {
    auto durable = service();
    auto fallback = std::make_shared<const TransientCheckpoint>(
        TransientCheckpoint{make_render_cache({{1, rendered("fallback")}}),
                            std::make_shared<const GenTaskContext>(task_input("fallback"))});
    HybridCheckpointProvider provider(durable, fallback, [] { return std::int64_t{1700000000}; });

    ASSERT_TRUE(run(provider.save(checkpoint_of("t-rt", make_render_cache({{42, rendered("own")}}), task_input("own")))));
    auto row = run(durable->get_by_task_id("t-rt"));
    ASSERT_TRUE(row && *row);
    const std::string first_id = (*row)->checkpoint_id;
    EXPECT_TRUE(RE2::FullMatch(first_id, "ckpt_[0-9a-f]{24}")) << first_id;
    EXPECT_EQ((*row)->chat_session_id, "s1");
    EXPECT_EQ((*row)->created_at, 1700000000);
    // The durable row keeps no task input (the login token stays in memory).
    EXPECT_EQ(run_config((*row)->content).gen_task_context.message_id, "");

    // Loaded through the same provider: the filed part, not the fallback.
    auto loaded = run(provider.load("t-rt"));
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(user_state(*loaded).render_cache);
    EXPECT_EQ((*user_state(*loaded).render_cache)->get(42)->system_prompt, "own");
    EXPECT_FALSE((*user_state(*loaded).render_cache)->get(1));
    EXPECT_EQ(run_config(*loaded).gen_task_context.message_id, "own");
    EXPECT_EQ(run_config(*loaded).gen_task_context.agent_context.user_info.token, "login-token");
    EXPECT_EQ(run_config(*loaded).original_user_input, "fix it");
    EXPECT_EQ(user_state(*loaded).turns, 4);
    EXPECT_EQ(loaded->graph_state.next_node_name, "__INTERRUPT__");

    // A second save: a new id, and the later transient part replaces the earlier one.
    ASSERT_TRUE(run(provider.save(checkpoint_of("t-rt", std::nullopt, task_input("later")))));
    auto second_row = run(durable->get_by_task_id("t-rt"));
    ASSERT_TRUE(second_row && *second_row);
    EXPECT_NE((*second_row)->checkpoint_id, first_id);
    EXPECT_TRUE((*second_row)->checkpoint_id.starts_with("ckpt_"));
    auto later = run(provider.load("t-rt"));
    ASSERT_TRUE(later);
    EXPECT_FALSE(user_state(*later).render_cache);
    EXPECT_EQ(run_config(*later).gen_task_context.message_id, "later");

    // The filed text: render_cache null, no resume_request key.
    auto text = provider.transient_entry("t-rt");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"render_cache":null,"gen_task_context":{"message_id":"later")")) << *text;
    EXPECT_EQ(text->find("resume_request"), std::string::npos);
}

// The part is filed as the record itself, its task input shared with the run: the renderings are
// still those of the save, and each load gets a cache of its own.
TEST_F(HybridCheckpointProviderTest, AFiledPartKeepsTheRenderingsOfItsSaveAndSharesItsTaskInput) {
    HybridCheckpointProvider provider(service());
    RenderCache live = make_render_cache({{1, rendered("first")}});
    GenTaskContext input = task_input("m-shared");
    input.user_query = std::vector<chat::StandardChatMessagePart>{chat::TextPart{std::string(4096, 'q')}};
    const auto* query = &*input.user_query;
    ASSERT_TRUE(run(provider.save(checkpoint_of("t-live", live, input))));
    live->insert(2, rendered("after the save"));

    auto first = run(provider.load("t-live"));
    ASSERT_TRUE(first) << first.error().text();
    const RenderCache& loaded = *user_state(*first).render_cache;
    EXPECT_EQ(loaded->size(), 1u);
    EXPECT_NE(loaded, live);
    EXPECT_EQ(&*run_config(*first).gen_task_context.user_query, query);
    loaded->insert(3, rendered("in the first load"));
    auto second = run(provider.load("t-live"));
    ASSERT_TRUE(second);
    EXPECT_EQ((*user_state(*second).render_cache)->size(), 1u);
    EXPECT_EQ((*user_state(*second).render_cache)->get(1)->system_prompt, "first");
}

TEST_F(HybridCheckpointProviderTest, AfterARestartTheNewRequestsTaskInputFillsIn) {
    auto durable = service();
    {
        HybridCheckpointProvider before(durable);
        ASSERT_TRUE(run(before.save(checkpoint_of("t-restart", make_render_cache({{7, rendered("old")}}), task_input("old")))));
    }
    // The task queue's provider after the restart: the current request's input, no render cache.
    auto request = std::make_shared<const TransientCheckpoint>(
        TransientCheckpoint{std::nullopt, std::make_shared<const GenTaskContext>(task_input("new-request"))});
    HybridCheckpointProvider after(durable, request);
    auto loaded = run(after.load("t-restart"));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(run_config(*loaded).gen_task_context.message_id, "new-request");
    EXPECT_FALSE(user_state(*loaded).render_cache);
    EXPECT_EQ(run_config(*loaded).max_turns, 30u);

    // A provider without a fallback answers as if nothing were stored.
    HybridCheckpointProvider bare(durable);
    auto lost = run(bare.load("t-restart"));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text(), R"(Failed to get checkpoint from task_id: "t-restart")");
}

// The cases of the provider this one replaces, on the database.
TEST_F(HybridCheckpointProviderTest, RestoresTheFiledTransientPartOrTheProvidersOwn) {
    auto durable = service();
    auto own = std::make_shared<const TransientCheckpoint>(TransientCheckpoint{
        make_render_cache({{1, rendered("own")}}), std::make_shared<const GenTaskContext>(task_input("own"))});

    // Not stored at all: not found with the requested id.
    HybridCheckpointProvider bare(durable);
    auto missing = run(bare.load("t1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), R"(Failed to get checkpoint from task_id: "t1")");
    HybridCheckpointProvider with_own(durable, own);
    EXPECT_FALSE(run(with_own.load("t1")));

    // Stored, but no transient part anywhere.
    checkpoint::CheckPointEntity row;
    row.checkpoint_id = "ckpt_000000000000000000000001";
    row.content = checkpoint_of("t1", std::nullopt, task_input("stored"));
    row.chat_session_id = "s1";
    row.task_id = "t1";
    ASSERT_TRUE(run(durable->save(row)));
    auto lost = run(bare.load("t1"));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text(), R"(Failed to get checkpoint from task_id: "t1")");

    // The provider's own part, shared.
    auto fallback = run(with_own.load("t1"));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(run_config(*fallback).gen_task_context.message_id, "own");
    EXPECT_EQ(*user_state(*fallback).render_cache, *own->render_cache);

    // A filed part wins, the later save replacing the earlier, and restores twice alike.
    bare.file_transient("t1", json::to_json_text(TransientCheckpoint{
                                  std::nullopt, std::make_shared<const GenTaskContext>(task_input("first"))}));
    bare.file_transient("t1", json::to_json_text(*own));
    auto first = run(bare.load("t1"));
    auto second = run(bare.load("t1"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(run_config(*first).gen_task_context.message_id, "own");
    EXPECT_EQ(run_config(*second).gen_task_context.message_id, "own");
    EXPECT_EQ((*user_state(*first).render_cache)->get(1)->system_prompt, "own");
    EXPECT_EQ(first->session_id, "s1");

    // The array form of the two values reads too.
    bare.file_transient("t1", R"([null,)" + json::to_json_text(task_input("array")) + "]");
    auto array = run(bare.load("t1"));
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(run_config(*array).gen_task_context.message_id, "array");

    // A filed part that does not read fails the load.
    bare.file_transient("t1", R"({"render_cache":null})");
    auto broken = run(bare.load("t1"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "Deserialize error: missing field `gen_task_context`");

    // Saving through a provider files the saved checkpoint's own part, not the provider's fallback.
    HybridCheckpointProvider saver(durable, own);
    ASSERT_TRUE(run(saver.save(checkpoint_of("t2", std::nullopt, task_input("saved")))));
    auto saved = run(saver.load("t2"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(run_config(*saved).gen_task_context.message_id, "saved");
    EXPECT_FALSE(user_state(*saved).render_cache);
}

TEST_F(HybridCheckpointProviderTest, AFailedDurableSaveFilesNothing) {
    HybridCheckpointProvider provider(service());
    fcp::CheckPoint wrong = checkpoint_of("t-wrong", std::nullopt, task_input("x"));
    wrong.state.state = framework::DynData::of(std::string("not a user state"));
    auto saved = run(provider.save(std::move(wrong)));
    ASSERT_FALSE(saved);
    EXPECT_FALSE(provider.transient_entry("t-wrong"));
    EXPECT_FALSE(run(service()->get_by_task_id("t-wrong")).value());
}

}  // namespace
