/*
 * Checks the exact JSON of the render context, its rules and chat memory records, and the render
 * cache, including the order of keys. Records are built in memory and encoded, then compared
 * either as compact text or through their list of keys. The context tests start from one shared
 * list of expected keys and add what each form puts before or after it. The cache is also decoded
 * again, so its encoding and decoding must agree.
 */
#include "domain/context_enricher/context_enricher.hpp"
#include "domain/agent_v3/types/render_cache.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace corvo::context_enricher {
namespace {

// A Boost.JSON object iterates in insertion order as long as nothing is erased, so the result
// shows the order in which the members were written, and comparing two lists checks order as well
// as presence.
std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
}

// These keys are expected even for an empty context, so a missing value does not remove its key.
// The order is part of the check.
const std::vector<std::string> context_keys = {
    "current_file", "hash_files", "hash_codes", "hash_folder_paths", "hash_code_browser_selections",
    "hash_log_messages", "workspace_contexts", "selected_code_snippets", "terminal_selections",
    "user_interaction_contexts", "document_contexts", "search_reference_data", "code_language_environment",
    "file_changes_summary", "file_changes_context", "lint_error_flag", "lint_errors", "hash_rule_file_paths",
    "updated_rule_files", "resolved_slash_commands"};

// The enricher's own members stand after the twenty context keys and are left out when absent.
TEST(RenderContextRecords, EnricherMembersFollowTheContextKeysOrAreLeftOut) {
    CloudAgentRenderContext bare{"{}", {}, std::nullopt};
    auto written = cloud_agent_render_context_json(bare);
    auto want = context_keys;
    // "variables" comes before the context keys, which makes 21 keys for the bare record; the
    // three optional members bring the full one to 24.
    want.insert(want.begin(), "variables");
    EXPECT_EQ(keys_of(written), want);

    CloudAgentRenderContext full{"{}", {}, ChatMemoryContext{}};
    full.context.hash_folder_ls_paths = std::vector<FolderLsPath>{{"/w", {{"/w/a", true}}}};
    full.context.hash_rules = std::vector<EnrichedHashRule>{{"r.md", std::nullopt, "body", "project"}};
    full.chat_memory_context->recent_topics = std::vector<ChatMemoryItem>{{"topic", "/m/t.md", 42}};
    written = cloud_agent_render_context_json(full);
    want.insert(want.end(), {"hash_folder_ls_paths", "hash_rules", "chat_memory_context"});
    EXPECT_EQ(keys_of(written), want);
    EXPECT_EQ(json::to_text(written.at("hash_folder_ls_paths")), R"([{"path":"/w","ls_path":[{"path":"/w/a","is_file":true}]}])");
    // The two kinds of absence differ: a rule without a description writes null, while a missing
    // name or update_type leaves its key out, as the first case of the next test shows.
    EXPECT_EQ(json::to_text(written.at("hash_rules")),
              R"([{"name":"r.md","description":null,"content":"body","update_type":"project"}])");
    EXPECT_EQ(json::to_text(written.at("chat_memory_context")),
              R"({"recent_topics":[{"memory_content":"topic","memory_file_path":"/m/t.md","updated_at":42}]})");
}

TEST(RenderContextRecords, RecordForms) {
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {json::to_json_text(EnrichedHashRule{std::nullopt, std::nullopt, "c", std::nullopt}),
         R"({"description":null,"content":"c"})"},
        {json::to_json_text(EnrichedHashRule{"n", "d", "c", "u"}),
         R"({"name":"n","description":"d","content":"c","update_type":"u"})"},
        {json::to_json_text(ChatMemoryContext{}), "{}"},
        {json::to_json_text(ChatMemoryContext{ChatMemoryItem{"p", "/u.md", 1}, std::nullopt, std::nullopt}),
         R"({"user_profile":{"memory_content":"p","memory_file_path":"/u.md","updated_at":1}})"},
        {json::to_json_text(agent_v3::RenderResult{}),
         R"({"system_prompt":"","user_input":null,"final_input":null,"session_context_message":null,)"
         R"("session_context_token_usage":0,"total_token_limit":0,"system_token_usage":0,"trace_render_input":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The cache is an object by decimal key, {} when empty and null when there is none.
TEST(RenderContextRecords, RenderCacheByDecimalKey) {
    agent_v3::RenderResult result;
    result.system_prompt = "s";
    result.user_input = agent_v3::JoinedText("u");
    result.session_context_token_usage = 3;
    // "b" stands before "a" on purpose: the text compared below shows that free-form JSON keeps
    // its key order and is not sorted.
    result.trace_render_input = boost::json::parse(R"({"b":1,"a":[true]})");
    auto cache = agent_v3::make_render_cache({{42, result}});
    auto written = json::encode(cache);
    ASSERT_TRUE(written.is_object());
    ASSERT_EQ(keys_of(written.get_object()), std::vector<std::string>{"42"});
    const auto& entry = written.at("42").as_object();
    EXPECT_EQ((entry.end() - 1)->key(), "trace_render_input");
    EXPECT_EQ(json::to_text(entry.at("trace_render_input")), R"({"b":1,"a":[true]})");
    // Joined text is written as a plain string, not as an object or a list of parts.
    EXPECT_EQ(entry.at("user_input"), "u");

    auto back = json::from_value<agent_v3::RenderCache>(written);
    ASSERT_TRUE(back) << back.error().message;
    // The way back must turn the key "42" into the number 42 again and restore a result equal to
    // the original, including its absent members.
    EXPECT_EQ((*back)->get(42), result);

    EXPECT_EQ(json::to_json_text(agent_v3::make_render_cache()), "{}");
    EXPECT_EQ(json::to_json_text(std::optional<agent_v3::RenderCache>()), "null");
}

}  // namespace
}  // namespace corvo::context_enricher
