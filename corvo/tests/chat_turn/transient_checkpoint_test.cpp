/*
 * Checks the JSON rules of the render cache and of the user state that holds it. Texts are read
 * into the records, then either the outcome or the text written back is compared. The user state
 * reaches its render cache and tool call store through shared handles, so the second test also
 * changes a copy of a state and looks for the change in the original.
 */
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
    // Keys must be plain decimal numbers that fit 64 unsigned bits. 18446744073709551615 is 2^64-1
    // and reads; one more overflows and is refused, as are a sign, a trailing letter and a leading
    // space. The last two cases keep a good key and vary the entry: without total_token_limit it
    // is refused, with the optional trace_render_input it reads.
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
        // Picks out the one case with a trace. Its absent user_input, final_input and
        // session_context_message come back as explicit nulls, and the trace keeps its mixed array
        // unchanged.
        if (r && c.reads && c.text.find("trace_render_input") != std::string::npos) {
            EXPECT_EQ(json::to_json_text(*r), R"({"1":{"system_prompt":"s","user_input":null,"final_input":null,)"
                                              R"("session_context_message":null,"session_context_token_usage":0,)"
                                              R"("total_token_limit":1,"system_token_usage":2,"trace_render_input":[1,"a"]}})");
        }
    }
}

TEST(RenderCacheTest, EmptyCacheDiffersFromNoneAndCopiesOfAStateShareIt) {
    // An object left open, so each check can add members before closing it. toolcall_store has to
    // stay last: a later check cuts the text off at that member to get a state without it, and
    // would lose anything placed after it.
    const std::string state_prefix =
        R"({"should_finished":false,"should_summary_return":false,"error_retry_count":0,"turns":-1,"first_turn":true,)"
        R"("has_render_user_prompt":false,"prompt_too_long_count":0,"plan_mode":false,"pending_tool_call":[],)"
        R"("pending_generation":"","skip_toolcall_interrupt":false,"toolcall_store":{})";
    auto empty = json::from_text<UserState>(state_prefix + R"(,"render_cache":{}})");
    auto none = json::from_text<UserState>(state_prefix + R"(,"render_cache":null})");
    auto missing = json::from_text<UserState>(state_prefix + "}");
    ASSERT_TRUE(empty && none && missing);
    // An empty object gives a cache with no entries, while null gives no cache at all.
    ASSERT_TRUE(empty->render_cache);
    EXPECT_EQ((*empty->render_cache)->size(), 0u);
    EXPECT_FALSE(none->render_cache);
    // A state read without the member writes it as null, so the key is present in the output
    // either way.
    EXPECT_TRUE(json::encode(*missing).at("render_cache").is_null());

    // Copying a state copies the handles, not what they point to: entries put in through the copy
    // show up in the original, for the cache and for the tool call store. Code that needs an
    // independent state cannot rely on a plain copy.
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
    // 21 is the length of the member being replaced, from its opening quote through the 0. A
    // negative retry count is refused, although turns in the same text is -1 and reads.
    negative_retry.replace(negative_retry.find(R"("error_retry_count":0)"), 21, R"("error_retry_count":-1)");
    EXPECT_FALSE(json::from_text<UserState>(negative_retry + "}"));
    EXPECT_FALSE(json::from_text<UserState>(state_prefix + R"(,"tool_choice":"Required"})"));
    // An image_info with only ocr is refused, while null, as in the next check, reads.
    EXPECT_FALSE(json::from_text<UserState>(state_prefix + R"(,"image_info":{"ocr":"o"}})"));
    EXPECT_TRUE(json::from_text<UserState>(state_prefix + R"(,"tool_choice":{"type":"function"},"image_info":null})"));
}

}  // namespace
