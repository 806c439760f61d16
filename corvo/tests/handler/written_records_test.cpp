#include "domain/records/commercial/notify_button.hpp"
#include "domain/records/history_v2/raw_chat_message.hpp"
#include "domain/apply/replaceable_block.hpp"
#include "domain/toolcall/tool_records.hpp"
#include "handler/request_records.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

std::string written_records_text(const auto& v) { return json::to_text(json::encode(v)); }

TEST(WrittenRecords, RawChatImagesLeaveOutAnAbsentSize) {
    using history_v2::LLMRawChatImageURL;
    using history_v2::LLMRawContentType;
    using history_v2::LLMRawMultiContent;
    LLMRawMultiContent image{LLMRawContentType::image_url, {}, LLMRawChatImageURL{"u", {}}, {}};
    EXPECT_EQ(written_records_text(image),
              R"({"type":"image_url","text":null,"image_url":{"url":"u"},"cache_control":null})");
    image.image_url->size = history_v2::LLMRawMultiContentImageSize{640, 480};
    EXPECT_EQ(written_records_text(image),
              R"({"type":"image_url","text":null,"image_url":{"url":"u","size":{"width":640,"height":480}},)"
              R"("cache_control":null})");
    history_v2::LLMRawChatMessage message;
    message.role = "user";
    EXPECT_EQ(written_records_text(message),
              R"({"role":"user","content":[],"name":null,"tool_call_id":null,"tool_calls":null,"extra_info":null})");
}

TEST(WrittenRecords, SecurityRulesAndNotifyButtonsWriteEveryKeyWithNullForAbsent) {
    ContentSecurityRuleDto bare{{"r1"}, "t", "n", std::nullopt, std::nullopt, {}, std::nullopt, false, {}};
    ContentSecurityRuleDto full{{"r2"}, "t", "n", TwoCode{3}, SceneCode{2}, {TwoCode{1}, TwoCode{2}}, TwoCode{1}, true,
                                {{{"d1"}, "dn", "[0-9]+", std::nullopt, 0}, {{"d2"}, "dm", "(", "***", -1}}};
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {written_records_text(bare),
         R"({"rule_id":"r1","tenant_id":"t","rule_name":"n","rule_type":null,"scene_type":null,"execution_points":[],"action_type":null,"is_enabled":false,"rule_details":[]})"},
        {written_records_text(full),
         R"({"rule_id":"r2","tenant_id":"t","rule_name":"n","rule_type":3,"scene_type":2,"execution_points":[1,2],"action_type":1,"is_enabled":true,"rule_details":[)"
         R"({"rule_detail_id":"d1","rule_detail_name":"dn","regex_pattern":"[0-9]+","replacement":null,"sequence":0},)"
         R"({"rule_detail_id":"d2","rule_detail_name":"dm","regex_pattern":"(","replacement":"***","sequence":-1}]})"},
        {written_records_text(std::vector<ContentSecurityRuleDto>{}), "[]"},
        {written_records_text(commercial::NotifyButton{}), R"({"action_type":null,"product_type":null})"},
        {written_records_text(std::vector<commercial::NotifyButton>{{1, std::nullopt}, {std::nullopt, 18446744073709551615ull}}),
         R"([{"action_type":1,"product_type":null},{"action_type":null,"product_type":18446744073709551615}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WrittenRecords, EditBlocksKeepEmptyTextsAndChangeSummariesWriteAllThreeMembers) {
    using toolcall::FileToolcallDataChangeDiffInfo;
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {written_records_text(std::vector<apply::ReplaceableBlock>{}), "[]"},
        {written_records_text(std::vector<apply::ReplaceableBlock>{{"", "x"}}), R"([{"old_str":"","new_str":"x"}])"},
        {written_records_text(FileToolcallDataChangeDiffInfo{}),
         R"({"insert_line_count":0,"delete_line_count":0,"replaceable_blocks":null})"},
        {written_records_text(FileToolcallDataChangeDiffInfo{2, 1, std::vector<framework::tool::ReplaceableBlock>{{"a", "b"}}}),
         R"({"insert_line_count":2,"delete_line_count":1,"replaceable_blocks":[{"old_str":"a","new_str":"b"}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace corvo::handler
