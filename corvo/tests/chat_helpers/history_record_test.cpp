// Raw chat messages read from stored JSON, server history records made local, and merges of
// later parts of one history item.
#include "domain/stores/history_v2/history_v2_record.hpp"

#include <gtest/gtest.h>

namespace corvo {
namespace {

using namespace history_v2;

TEST(RawChatMessage, ReadsWithDefaultsAndRejectsBadValues) {
    auto empty = json::from_text<LLMRawChatMessage>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, LLMRawChatMessage{});

    auto full = json::from_text<LLMRawChatMessage>(R"({"role":"assistant","reasoning_content":"skipped",
        "content":[{"text":"hi"},{"type":"image_url","image_url":{"url":"u","size":{"width":2}}},
                   {"type":"text","cache_control":{"type":"ephemeral"}}],
        "tool_calls":[{"id":"c1","function_call":{"name":"view_file"}}],
        "extra_info":{"input_token":4294967295,"expire_time":18446744073709551615,"context_reset":true}})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->role, "assistant");
    ASSERT_EQ(full->content.size(), 3u);
    EXPECT_EQ(full->content[0].type, LLMRawContentType::text);
    EXPECT_EQ(full->content[0].text, "hi");
    EXPECT_EQ(full->content[1].image_url->size, (LLMRawMultiContentImageSize{2, 0}));
    EXPECT_TRUE(full->content[2].cache_control);
    EXPECT_EQ(full->tool_calls->at(0).function_call.name, "view_file");
    EXPECT_EQ(full->tool_calls->at(0).index, 0u);
    EXPECT_EQ(full->extra_info->input_token, 4294967295u);
    EXPECT_EQ(full->extra_info->expire_time, 18446744073709551615ull);
    EXPECT_TRUE(full->extra_info->context_reset);

    auto extra_empty = json::from_text<LLMRawChatMessage>(R"({"extra_info":{}})");
    ASSERT_TRUE(extra_empty);
    EXPECT_EQ(extra_empty->extra_info, LLMRawExtraInfo{});
    auto extra_null = json::from_text<LLMRawChatMessage>(R"({"extra_info":null})");
    ASSERT_TRUE(extra_null);
    EXPECT_FALSE(extra_null->extra_info);
    auto by_position = json::from_text<LLMRawChatMessage>(R"(["user",[["text","a"]]])");
    ASSERT_TRUE(by_position);
    EXPECT_EQ(by_position->content.at(0).text, "a");

    for (std::string_view bad : {
             R"({"content":null})",
             R"({"role":null})",
             R"({"content":[{"type":"Text"}]})",
             R"({"content":{}})",
             R"({"role":"a","role":"b"})",
             R"({"extra_info":{"input_token":4294967296}})",
             R"({"extra_info":{"input_token":-1}})",
             R"({"extra_info":{"version":1.5}})",
             R"({"tool_calls":[{"index":-1}]})",
         })
        EXPECT_FALSE(json::from_text<LLMRawChatMessage>(bad)) << bad;
    auto unit_form = json::from_text<LLMRawMultiContent>(R"({"type":{"image_url":null}})");
    ASSERT_TRUE(unit_form);
    EXPECT_EQ(unit_form->type, LLMRawContentType::image_url);
    auto unknown = json::from_text<LLMRawMultiContent>(R"({"type":"audio"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown variant `audio`, expected `text` or `image_url`");
}

TEST(HistoryMessages, LenientRead) {
    auto raw = read_history_v2_messages(R"({"raw_messages":[],"mode":"Raw","other":{"x":1}})");
    EXPECT_EQ(raw.mode, HistoryV2MessagesMode::Raw);
    EXPECT_EQ(read_history_v2_messages(R"({"mode":"SingleChat"})").mode, HistoryV2MessagesMode::SingleChat);
    EXPECT_EQ(read_history_v2_messages(R"({"mode":null})").mode, std::nullopt);
    auto by_position = read_history_v2_messages(R"([[{"role":"user"}],null,"sum","FunctionCall"])");
    EXPECT_EQ(by_position.raw_messages.size(), 1u);
    EXPECT_EQ(by_position.bottom_line_tool_call_summary, "sum");
    EXPECT_EQ(by_position.mode, HistoryV2MessagesMode::FunctionCall);
    auto section = read_history_v2_messages(
        R"({"important_user_message_prompt_section":{"original_user_input":"do it","must_keep_rules":null}})");
    ASSERT_TRUE(section.important_user_message_prompt_section);
    EXPECT_EQ(section.important_user_message_prompt_section->original_user_input, "do it");
    // The section's members all have defaults: an empty one is a section with nothing in it.
    auto empty_section = read_history_v2_messages(R"({"important_user_message_prompt_section":{}})");
    ASSERT_TRUE(empty_section.important_user_message_prompt_section);
    EXPECT_EQ(*empty_section.important_user_message_prompt_section, ImportantUserMessagePromptSection{});

    // Anything that does not read as a whole gives the empty set.
    for (std::string_view bad : {
             "",
             "not json",
             R"({"mode":"singlechat"})",
             R"({"mode":"Raw","mode":"Raw"})",
             R"({"raw_messages":[{"role":"user"},{"content":null}],"mode":"Raw"})",
             R"({"important_user_message_prompt_section":{"original_user_input":null}})",
             R"({"raw_messages":{}})",
         })
        EXPECT_EQ(read_history_v2_messages(bad), HistoryV2Messages{}) << bad;
}

adapter::ServerHistory server_item() {
    adapter::ServerHistory s;
    s.history_id = "h1";
    s.conversation_id = "s1";
    s.messages = R"({"raw_messages":[{"role":"user"}],"mode":"Raw"})";
    s.token_usage = 90;
    s.created_at = 11;
    s.updated_at = 12;
    s.source = "server";
    s.agent_type = "chat_v3";
    s.item_summary = "short";
    s.item_token_usage = 17;
    s.summarized_above = true;
    s.micro_compacted = false;
    s.micro_compact_strategy = "drop";
    s.agent_run_id = "run";
    return s;
}

TEST(ServerHistory, ConvertsFieldByField) {
    auto r = history_record_from_server(server_item(), "m1");
    EXPECT_EQ(r.history_v2_id, "h1");
    EXPECT_EQ(r.session_id, "s1");
    EXPECT_EQ(r.message_id, "m1");
    EXPECT_EQ(r.messages.raw_messages.size(), 1u);
    EXPECT_EQ(r.messages.mode, HistoryV2MessagesMode::Raw);
    EXPECT_EQ(r.token_usage, 17);
    EXPECT_EQ(r.compress_token_usage, 90);
    EXPECT_FALSE(r.accumulated_summary);
    EXPECT_EQ(r.summary, "short");
    EXPECT_TRUE(r.summarized_above);
    EXPECT_EQ(r.micro_compacted, false);
    EXPECT_EQ(r.micro_compact_strategy, "drop");
    EXPECT_EQ(r.content_source, "server");
    EXPECT_EQ(r.agent_run_id, "run");
    EXPECT_EQ(r.agent_type, agent_v3::AgentType::chat_v3);
    EXPECT_EQ(r.created_at, 11);
    EXPECT_EQ(r.updated_at, 12);
    EXPECT_EQ(r.deleted_at, 0);

    auto s = server_item();
    s.messages = "not json";
    s.summary = "not json";
    s.item_token_usage = -5;
    s.agent_type = "Chat";
    auto lenient = history_record_from_server(s, "m1");
    EXPECT_EQ(lenient.messages, HistoryV2Messages{});
    EXPECT_EQ(lenient.accumulated_summary, AccumulatedSummary{});  // present, default
    EXPECT_EQ(lenient.token_usage, 0);
    EXPECT_EQ(lenient.agent_type, std::nullopt);
    EXPECT_EQ(lenient.history_v2_id, "h1");

    s.summary = R"({"summary":"so far","summarized_token_usage":5,"accumulated_summary_used":true})";
    auto summarized = history_record_from_server(s, "m1");
    ASSERT_TRUE(summarized.accumulated_summary);
    EXPECT_EQ(summarized.accumulated_summary->summary, "so far");
    EXPECT_EQ(summarized.accumulated_summary->summarized_token_usage, 5u);
}

HistoryV2Record part(int messages, std::int64_t tokens) {
    HistoryV2Record r;
    r.history_v2_id = "h1";
    r.session_id = "s1";
    r.message_id = "m1";
    for (int i = 0; i < messages; ++i) {
        LLMRawChatMessage m;
        m.role = std::to_string(tokens) + "/" + std::to_string(i);
        r.messages.raw_messages.push_back(std::move(m));
    }
    r.token_usage = tokens;
    return r;
}

TEST(MergeHistory, FoldsLaterParts) {
    auto target = part(3, 5);
    target.summary = "kept";
    target.micro_compact_strategy = "old";
    target.micro_compacted = true;
    target.content_source = "first";
    target.agent_run_id = "run-1";
    target.messages.mode = HistoryV2MessagesMode::Raw;

    auto update = part(2, 10);
    update.history_v2_id = "other-id";
    update.created_at = 99;
    update.summary = "ignored";
    update.content_source = "";
    update.agent_type = agent_v3::AgentType::chat;
    update.agent_run_id = "run-2";
    update.compress_token_usage = 40;
    update.summarized_above = true;
    update.messages.mode = HistoryV2MessagesMode::SingleChat;
    update.messages.bottom_line_tool_call_summary = "calls";
    ImportantUserMessagePromptSection section;
    section.original_user_input = "input";
    update.messages.important_user_message_prompt_section = std::move(section);
    merge_history_record(target, update);

    ASSERT_EQ(target.messages.raw_messages.size(), 5u);
    EXPECT_EQ(target.messages.raw_messages[2].role, "5/2");
    EXPECT_EQ(target.messages.raw_messages[3].role, "10/0");
    EXPECT_EQ(target.token_usage, 15);
    EXPECT_EQ(target.summary, "kept");
    EXPECT_EQ(target.messages.mode, HistoryV2MessagesMode::Raw);
    EXPECT_EQ(target.messages.bottom_line_tool_call_summary, "calls");
    EXPECT_EQ(target.messages.important_user_message_prompt_section->original_user_input, "input");
    EXPECT_EQ(target.content_source, "first");  // an empty source does not replace
    EXPECT_EQ(target.agent_type, agent_v3::AgentType::chat);
    EXPECT_EQ(target.agent_run_id, "run-1");
    EXPECT_TRUE(target.summarized_above);
    // Taken from the update even when it has none.
    EXPECT_EQ(target.compress_token_usage, 40);
    EXPECT_EQ(target.micro_compact_strategy, std::nullopt);
    EXPECT_EQ(target.micro_compacted, std::nullopt);
    EXPECT_EQ(target.history_v2_id, "h1");
    EXPECT_EQ(target.created_at, 0);

    merge_history_record(target, part(0, 15));
    EXPECT_EQ(target.token_usage, 30);

    auto before = target;
    auto foreign = part(4, 100);
    foreign.session_id = "s2";
    merge_history_record(target, foreign);
    EXPECT_EQ(target, before);
}

}  // namespace
}  // namespace corvo
