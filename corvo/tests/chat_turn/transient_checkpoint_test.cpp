#include "domain/agent_v3/types/transient_checkpoint.hpp"
#include "domain/agent_v3/types/user_state.hpp"

#include "../dal/helpers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::agent_v3;
using dal_test::run;

RenderResult rendered(std::string prompt) {
    RenderResult r;
    r.system_prompt = std::move(prompt);
    return r;
}

ToolCallModel tool_call(std::string id, std::string name) {
    ToolCallModel t;
    t.id = std::move(id);
    t.name = std::move(name);
    return t;
}

TEST(RenderCacheTest, ReadsDecimalKeysOnly) {
    struct Case {
        std::string text;
        bool reads;
    };
    const std::vector<Case> cases = {
        {R"({})", true},
        {R"({"18446744073709551615":{"system_prompt":"s","session_context_token_usage":0,"total_token_limit":1,"system_token_usage":2}})",
         true},
        {R"({"-1":{"system_prompt":"s","session_context_token_usage":0,"total_token_limit":1,"system_token_usage":2}})",
         false},
        {R"({"1a":{"system_prompt":"s","session_context_token_usage":0,"total_token_limit":1,"system_token_usage":2}})",
         false},
        {R"({" 1":{"system_prompt":"s","session_context_token_usage":0,"total_token_limit":1,"system_token_usage":2}})",
         false},
        {R"({"18446744073709551616":{"system_prompt":"s","session_context_token_usage":0,"total_token_limit":1,"system_token_usage":2}})",
         false},
        {R"({"1":{"system_prompt":"s","session_context_token_usage":0,"system_token_usage":2}})", false},
        {R"({"1":{"system_prompt":"s","session_context_token_usage":0,"total_token_limit":1,"system_token_usage":2,"trace_render_input":[1,"a"]}})",
         true},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<RenderCache>(c.text);
        EXPECT_EQ(r.has_value(), c.reads) << c.text;
        if (r && c.reads && c.text.find("trace_render_input") != std::string::npos) {
            EXPECT_EQ(json::to_json_text(*r), R"({"1":{"system_prompt":"s","user_input":null,"final_input":null,)"
                                              R"("session_context_message":null,"session_context_token_usage":0,)"
                                              R"("total_token_limit":1,"system_token_usage":2,"trace_render_input":[1,"a"]}})");
        }
    }
}

TEST(RenderCacheTest, EmptyCacheDiffersFromNoneAndCopiesOfAStateShareIt) {
    const std::string state_prefix =
        R"({"should_finished":false,"should_summary_return":false,"error_retry_count":0,"turns":-1,"first_turn":true,)"
        R"("has_render_user_prompt":false,"prompt_too_long_count":0,"plan_mode":false,"pending_tool_call":[],)"
        R"("pending_generation":"","skip_toolcall_interrupt":false,"toolcall_store":{})";
    auto empty = json::from_text<UserState>(state_prefix + R"(,"render_cache":{}})");
    auto none = json::from_text<UserState>(state_prefix + R"(,"render_cache":null})");
    auto missing = json::from_text<UserState>(state_prefix + "}");
    ASSERT_TRUE(empty && none && missing);
    ASSERT_TRUE(empty->render_cache);
    EXPECT_EQ((*empty->render_cache)->size(), 0u);
    EXPECT_FALSE(none->render_cache);
    EXPECT_TRUE(json::encode(*missing).at("render_cache").is_null());

    UserState copy = *empty;
    (*copy.render_cache)->insert(5, rendered("p"));
    EXPECT_EQ((*empty->render_cache)->get(5)->system_prompt, "p");
    copy.toolcall_store->insert("k", tool_call("k", "Read"));
    ASSERT_TRUE(empty->toolcall_store->get("k"));
    EXPECT_EQ(empty->toolcall_store->get("k")->name, "Read");

    // The store is required, though it may be empty; other members keep their rules.
    auto no_store = json::from_text<UserState>(state_prefix.substr(0, state_prefix.find(R"(,"toolcall_store")")) + "}");
    ASSERT_FALSE(no_store);
    EXPECT_EQ(no_store.error().message, "missing field `toolcall_store`");
    std::string negative_retry = state_prefix;
    negative_retry.replace(negative_retry.find(R"("error_retry_count":0)"), 21, R"("error_retry_count":-1)");
    EXPECT_FALSE(json::from_text<UserState>(negative_retry + "}"));
    EXPECT_FALSE(json::from_text<UserState>(state_prefix + R"(,"tool_choice":"Required"})"));
    EXPECT_FALSE(json::from_text<UserState>(state_prefix + R"(,"image_info":{"ocr":"o"}})"));
    EXPECT_TRUE(json::from_text<UserState>(state_prefix + R"(,"tool_choice":{"type":"function"},"image_info":null})"));
}

GenTaskContext gen_context(std::string message_id) {
    GenTaskContext c;
    c.message_id = std::move(message_id);
    return c;
}

framework::checkpoint::CheckPoint checkpoint_of(std::string task_id) {
    framework::checkpoint::CheckPoint cp;
    cp.task_id = std::move(task_id);
    cp.session_id = "s";
    return cp;
}

TEST(HybridCheckpointTest, RestoresTheFiledTransientPartOrTheProvidersOwn) {
    auto store = std::make_shared<framework::checkpoint::InMemoryCheckpointStore>();
    TransientCheckpoint own{make_render_cache({{1, rendered("own")}}),
                            std::make_shared<const GenTaskContext>(gen_context("own"))};

    // Not stored at all: not found with the requested id.
    HybridCheckpointProvider bare(store);
    auto missing = run(bare.restore("t1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), R"(Failed to get checkpoint from task_id: "t1")");

    // Stored, but no transient part anywhere.
    ASSERT_TRUE(run(store->save(checkpoint_of("t1"))));
    auto lost = run(bare.restore("t1"));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text(), R"(Failed to get checkpoint from task_id: "t1")");

    // The provider's own part, shared.
    HybridCheckpointProvider serving(store, own);
    auto fallback = run(serving.restore("t1"));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->gen_task_context, own.gen_task_context);
    EXPECT_EQ(*fallback->render_cache, *own.render_cache);

    // A filed part wins, the later save replacing the earlier, and restores twice alike.
    bare.file_transient("t1", json::to_json_text(TransientCheckpoint{std::nullopt, std::make_shared<const GenTaskContext>(gen_context("first"))}));
    bare.file_transient("t1", json::to_json_text(own));
    auto first = run(bare.restore("t1"));
    auto second = run(bare.restore("t1"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->gen_task_context->message_id, "own");
    EXPECT_EQ(second->gen_task_context->message_id, "own");
    EXPECT_EQ((*first->render_cache)->get(1)->system_prompt, "own");
    EXPECT_EQ(first->checkpoint.session_id, "s");

    // A filed part that does not read fails the restore.
    bare.file_transient("t1", R"({"render_cache":null})");
    auto broken = run(bare.restore("t1"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "Deserialize error: missing field `gen_task_context`");

    // Saving through the provider files its own part under the task id.
    HybridCheckpointProvider saver(store, own);
    ASSERT_TRUE(run(saver.save(checkpoint_of("t2"))));
    auto saved = run(saver.restore("t2"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->gen_task_context->message_id, "own");
}

}  // namespace
