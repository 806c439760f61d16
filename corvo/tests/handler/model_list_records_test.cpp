/*
 * Compares the JSON of the model list records with exact text, so key order, null placement and
 * number format count as much as the values. Records are built in memory, passed through
 * json::encode and turned to text by json::to_text. The first test fixes the whole shape of a
 * sparse model, the second checks the small member types by themselves, and the third shows that
 * empty and zero values are not mistaken for absent ones.
 */
#include "domain/records/model/model_list_records.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvo::model {
namespace {

std::string text(const auto& v) { return json::to_text(json::encode(v)); }

// Follows display_name in the expected text and closes the object. The one value here that is not
// null is config_source, so the 2 has to match what the test assigns to m.config_source.
constexpr const char* all_null_tail =
    R"("prompt_max_tokens":null,"context_window_size":null,"is_new":null,"is_beta":null,)"
    R"("core_memory_enable_type":null,"model_type":null,"builder":null,"is_preset":null,"client_connect":null,)"
    R"("provider":null,"icon":null,"ak":null,"base_url":null,"is_custom_base_url":null,"status":null,)"
    R"("custom_model_id":null,"fee_model_level":null,"max_mode":null,"is_dollar_max":null,"is_max_default":null,)"
    R"("config_source":2,"selectable":null,"commercial_info":null,"max_turns":null,"tags":null,"sk":null,)"
    R"("auth_type":null,"region":null,"saas_usage":null,"features":null,"feedback_group_link":null,)"
    R"("is_internal_usage_limit":null,"is_l4_repo_restricted":null})";

TEST(ModelListRecords, AModelWithEveryOptionalAbsentWritesAll38KeysInOrder) {
    ModelConfig m;
    m.name = "m1";
    m.multimodal = true;
    m.display_name = "";
    m.config_source = 2;
    std::string expected = std::string(R"({"name":"m1","multimodal":true,"is_default":false,"custom_config":"",)") +
                           R"("display_name":"",)" + all_null_tail;
    EXPECT_EQ(text(m), expected);
    // Five keys come from the head of the expected text and 33 from all_null_tail. A new member of
    // ModelConfig that is encoded changes this count, the tail, or both.
    EXPECT_EQ(json::encode(m).as_object().size(), 38u);
    EXPECT_EQ(text(ModelListResponse{{}, true}), R"({"model_list":[],"disable_custom_model":true})");
}

TEST(ModelListRecords, MemberConversions) {
    // Int64AsText is written as a JSON string because 2^53 + 1 = 9007199254740993 is the first
    // whole number a double cannot hold. NaN and infinity have no JSON form, so they come out as
    // null, the same as an absent optional.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {text(Int64AsText{(std::int64_t{1} << 53) + 1}), R"("9007199254740993")"},
        {text(Int64AsText{-5}), R"("-5")"},
        {text(Int64AsText{std::numeric_limits<std::int64_t>::min()}), R"("-9223372036854775808")"},
        {text(CoreMemoryEnableType::Enable), R"("Enable")"},
        {text(CoreMemoryEnableType::Disable), R"("Disable")"},
        {text(CoreMemoryEnableType::NewEnable), R"("NewEnable")"},
        {text(ModelCommercialInfo{std::numeric_limits<double>::quiet_NaN(), "x"}), R"({"manual_usage":null,"info":"x"})"},
        {text(ModelCommercialInfo{std::numeric_limits<double>::infinity(), std::nullopt}),
         R"({"manual_usage":null,"info":null})"},
        {text(ModelCommercialInfo{1.5, std::nullopt}), R"({"manual_usage":1.5,"info":null})"},
        {text(ModelContextWindowSize{std::nullopt, 128000}), R"({"max":null,"default":128000})"},
        {text(ModelContextWindowSize{std::vector<std::int32_t>{1, 2}, std::nullopt}), R"({"max":[1,2],"default":null})"},
        {text(ModelMaxTurnsInfoEnterprisePersonal{10, 50}), R"({"default":10,"max":50})"},
        {text(SaasUsage{7, 3}), R"({"max":7,"default":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Whether the optional is set decides between null and a value, not whether the content is empty:
// a zero id gives "0" and an empty provider gives "".
TEST(ModelListRecords, PresentMembersKeepTheirValuesIncludingEmptyAndZero) {
    ModelConfig m;
    m.name = "n";
    m.custom_model_id = Int64AsText{0};
    m.fee_model_level = 0;
    m.provider = "";
    m.core_memory_enable_type = CoreMemoryEnableType::NewEnable;
    m.icon = std::map<std::string, std::string>{{"light", "l.png"}};
    m.features = boost::json::value{{"a", boost::json::array{1}}};
    // manual_usage is a floating value, so zero is written as 0.0, while the integer
    // fee_model_level above gives a plain 0.
    m.commercial_info = ModelCommercialInfo{0, std::nullopt};
    auto o = json::encode(m).as_object();
    EXPECT_EQ(json::to_text(o.at("custom_model_id")), R"("0")");
    EXPECT_EQ(json::to_text(o.at("fee_model_level")), "0");
    EXPECT_EQ(json::to_text(o.at("provider")), R"("")");
    EXPECT_EQ(json::to_text(o.at("core_memory_enable_type")), R"("NewEnable")");
    EXPECT_EQ(json::to_text(o.at("icon")), R"({"light":"l.png"})");
    EXPECT_EQ(json::to_text(o.at("features")), R"({"a":[1]})");
    EXPECT_EQ(json::to_text(o.at("commercial_info")), R"({"manual_usage":0.0,"info":null})");
}

}  // namespace
}  // namespace corvo::model
