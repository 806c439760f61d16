/*
 * Decodes model configuration records from JSON text: entries with their model details, metadata,
 * prompts and the switches for ignoring queue events. Most tests read literals and inspect the
 * members; one table maps usage texts to ModelUsage, and another pairs broken inputs with a part
 * of the expected error. Two rules recur: unknown keys are skipped without their values being
 * checked, and JSON held in a string member such as extra_config stays undecoded text. The
 * application switches have a decoder of their own, decode_application_config.
 */
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/model_extra_config.hpp"

#include <gtest/gtest.h>

namespace corvo::model {
namespace {

// Turns either outcome into one string, so rows for different record types fit in a single table.
template <class T>
std::string config_error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("decoded") : r.error().message;
}

// Mixes known members with keys that have to be skipped. "isDefault" contradicts is_default and
// "displayName" differs from display_name, so the test would notice if either were taken for the
// real member. extra_config is a string holding escaped JSON, not an object.
constexpr const char* catalogue_entry = R"({
  "config_name": "deepseek",
  "usage": "chat_completion",
  "isDefault": false,
  "is_default": true,
  "added_later": {"anything": [1, 2]},
  "display_config": {"display_name": "DeepSeek", "tags": ["new"], "displayName": "ignored"},
  "display_contact_config": null,
  "extra_config": "{\"use_v3_agent\":true}",
  "model_detail_list": [{
    "model_name": "ds-v3",
    "icon": {"light": "l.png"},
    "custom_config": {"ak": "a", "base_url": "https://x"},
    "model_hyper_params": {"Temperature": 0.5},
    "model_extra_config": "{}",
    "prompt_config_list": [{"prompt_key": "a.b"}],
    "max_turn": 40,
    "unknown_member": true
  }],
  "custom_models": ["mine"],
  "config_source": 2,
  "config_switch": false,
  "is_invisible_to_user": true
})";

TEST(ModelConfigRecords, CatalogueEntryReadsKnownMembersAndSkipsTheRest) {
    auto r = json::from_text<ModelConfigInfo>(catalogue_entry);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->config_name, "deepseek");
    EXPECT_EQ(r->usage, ModelUsage::chat_completion);
    EXPECT_TRUE(r->is_default);  // "isDefault" is another member, skipped
    EXPECT_EQ(r->display_config->display_name, "DeepSeek");
    EXPECT_EQ(r->display_config->tags, std::vector<std::string>{"new"});
    EXPECT_FALSE(r->display_contact_config);
    // The escapes of the outer string are resolved once, and the object inside it is left as text.
    EXPECT_EQ(r->extra_config, R"({"use_v3_agent":true})");
    // Stops the test on an empty list, where front() below would be undefined.
    ASSERT_EQ(r->model_detail_list->size(), 1u);
    const auto& d = r->model_detail_list->front();
    EXPECT_EQ(d.model_name, "ds-v3");
    EXPECT_EQ(d.icon->at("light"), "l.png");
    EXPECT_EQ(d.custom_config->base_url, "https://x");
    EXPECT_EQ(d.model_hyper_params->temperature, 0.5);
    // The entry has no encrypted_model_params, and absence reads as an empty string. An explicit
    // null is an error instead, as ReaderErrors shows.
    EXPECT_EQ(d.encrypted_model_params, "");
    EXPECT_EQ(d.model_extra_config, "{}");
    EXPECT_EQ(d.prompt_config_list->at(0).prompt_key, "a.b");
    EXPECT_EQ(d.max_turn, 40u);
    EXPECT_FALSE(d.agent_prompt_config_list || d.large_prompt_max_tokens || d.model_entitlement_usage_cost);
    EXPECT_EQ(r->custom_models, std::vector<std::string>{"mine"});
    EXPECT_EQ(r->config_source, 2);
    EXPECT_EQ(r->config_switch, false);
    EXPECT_EQ(r->is_invisible_to_user, true);
}

TEST(ModelConfigRecords, UsageTextsOutsideTheTableReadAsUnknown) {
    // Matching is exact and case-sensitive: "chat_completion" is found, "Chat_Completion" is not.
    // A text outside the table is no error, so an entry with an unfamiliar usage can still be
    // read. The fallback covers strings; a number as usage fails with an invalid type.
    struct Case {
        const char* text;
        ModelUsage want;
    } cases[] = {
        {"chat_completion", ModelUsage::chat_completion},
        {"default", ModelUsage::default_},
        {"image_ocr", ModelUsage::image_ocr},
        {"unknown", ModelUsage::unknown},
        {"Chat_Completion", ModelUsage::unknown},
        {"not_a_usage", ModelUsage::unknown},
        {"", ModelUsage::unknown},
    };
    for (const auto& c : cases) {
        auto r = json::from_value<ModelUsage>(boost::json::value(c.text));
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.want) << c.text;
    }
    EXPECT_EQ(json::to_json_text(ModelUsage::default_), R"("default")");
    // Falling back loses the original text: "Summary" reads as unknown and is written as
    // "unknown", so a usage outside the table does not survive being read and written again.
    EXPECT_EQ(json::to_json_text(*json::from_text<ModelUsage>(R"("Summary")")), R"("unknown")");
    // The debug form has its own spelling, separate from the "chat_completion" used in JSON.
    EXPECT_EQ(json::debug_form(ModelUsage::chat_completion), "ChatCompletion");
}

TEST(ModelConfigRecords, MetadataAndPromptEntries) {
    // "abVersions" holds a number, which would be the wrong type for ab_versions. The read
    // succeeds because the value of a skipped key is not checked against the similar member.
    auto meta = json::from_text<ModelConfigMeta>(R"({
        "ab_versions": ["v1"], "prompt_set": "ps", "agent_type": "builder", "chat_process_version": "2",
        "prompt_tokens": 9000, "client_config": "{}", "from": "remote", "abVersions": 3,
        "encrypted_prompt_set": [{"prompt_key": "k", "prompt_template": "enc", "prompt_version": "3", "x": 1}]})");
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->ab_versions, std::vector<std::string>{"v1"});
    EXPECT_EQ(meta->prompt_tokens, 9000);
    EXPECT_EQ(meta->from, "remote");
    ASSERT_EQ(meta->encrypted_prompt_set->size(), 1u);
    EXPECT_EQ(meta->encrypted_prompt_set->at(0).prompt_template, "enc");
    EXPECT_EQ(meta->encrypted_prompt_set->at(0).prompt_version, "3");
    EXPECT_FALSE(meta->encrypted_prompt_set->at(0).prompt_label);

    // No metadata member is required, so an empty object is valid. An empty array is not: it fails
    // for holding 0 of 8 elements.
    auto empty = json::from_text<ModelConfigMeta>("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->ab_versions || empty->prompt_set || empty->encrypted_prompt_set || empty->from);

    // A record given as an array holds its members by position.
    auto prompt = json::from_text<ModelEcryptedPrompt>(R"(["k", null, "1", "body"])");
    ASSERT_TRUE(prompt) << prompt.error().message;
    EXPECT_EQ(prompt->prompt_template, "body");
}

// Keys that only look like members are dropped: the in-memory A/B versions, the renamed
// token limits and the application switches under their record's name.
TEST(ModelConfigRecords, LookAlikeKeysAreDropped) {
    // large_prompt_max_tokens is a real key among the look-alikes and keeps its 8000. The 3 under
    // "saas_usage" does not reach model_entitlement_usage_cost, and "prompt_token_limit" is
    // dropped without an error.
    auto detail = json::from_text<ModelDetailInfo>(
        R"({"model_name":"m","ab_versions":["v1"],"prompt_token_limit":1,"large_prompt_max_tokens":8000,)"
        R"("saas_usage":3,"model_extra_config":"{\"v2_render_by_dsl\":true}"})");
    ASSERT_TRUE(detail) << detail.error().message;
    EXPECT_FALSE(detail->ab_versions);
    EXPECT_EQ(detail->large_prompt_max_tokens, 8000);
    EXPECT_FALSE(detail->model_entitlement_usage_cost);
    EXPECT_EQ(detail->encrypted_model_params, "");
    EXPECT_EQ(detail->model_extra_config, R"({"v2_render_by_dsl":true})");

    auto meta = json::from_text<ModelConfigMeta>(R"({"application_config":"{}","client_config":"{\"enable_vond_next\":true}"})");
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->client_config, R"({"enable_vond_next":true})");
    // Here application_config holds an object, where the text above gave it a string. Neither form
    // reaches client_config, which stays empty.
    EXPECT_FALSE(json::from_text<ModelConfigMeta>(R"({"application_config":{}})")->client_config);

    // The text ends with a space after the closing brace, which is accepted. ReaderErrors puts an
    // x in that place and expects "trailing characters".
    auto data = json::from_text<DetailParamResponseData>(R"({"config_info_list":[]} )");
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_FALSE(data->metadata || data->allow_tenant_user_add_model);

    auto prompt = json::from_text<ModelEcryptedPrompt>(R"({"prompt_key":"k","prompt_template":"t"})");
    ASSERT_TRUE(prompt) << prompt.error().message;
    EXPECT_FALSE(prompt->prompt_label || prompt->prompt_version);

    // A null list reads as an empty optional, and the names in the other list keep their order.
    auto ignore = json::from_text<IgnoreQueueEvent>(R"({"agent_types":null,"agent_types_as_sub_agent":["chat","builder"]})");
    ASSERT_TRUE(ignore) << ignore.error().message;
    EXPECT_FALSE(ignore->agent_types);
    EXPECT_EQ(ignore->agent_types_as_sub_agent,
              (std::vector<agent_v3::AgentType>{agent_v3::AgentType::chat, agent_v3::AgentType::builder}));
    // Agent types are strict where ModelUsage is lenient: "chat" is accepted, but "Chat" beside it
    // fails the whole decode, and the message lists the accepted names.
    auto unknown = decode_application_config(R"({"agent_types_that_ignore_queue_event":{"agent_types":["chat","Chat"]}})");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message.find("unknown variant `Chat`, expected one of `custom`, `builder`"),
              std::string::npos)
        << unknown.error().message;
    // Looks for another stretch of the same list, so renaming these variants or separating them
    // changes the message and fails the test.
    EXPECT_NE(unknown.error().message.find("`code_review_summary`, `revavedu_update`"), std::string::npos);
}

TEST(ModelConfigRecords, ReaderErrors) {
    // Has the other required members but no extra_config. In the next rows extra_config is an
    // empty string, which counts as present, so the error names the one member that was left out.
    const std::string entry_without = R"({"config_name":"c","usage":"summary","is_default":true})";
    // Values are not converted between types: "true" is no boolean and "9" no number. Ranges are
    // checked as well: 2147483648 is one above the largest i32, and -1 does not fit the unsigned
    // max_turn. Fractions such as 2.5 are refused for integer members. The rows compare a part of
    // the message, so text around that part may change freely.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {config_error_of<ModelConfigInfo>(entry_without), "missing field `extra_config`"},
        {config_error_of<ModelConfigInfo>(R"({"config_name":"c","usage":"summary","extra_config":""})"),
         "missing field `is_default`"},
        {config_error_of<ModelConfigInfo>(R"({"config_name":"c","is_default":true,"extra_config":""})"),
         "missing field `usage`"},
        {config_error_of<ModelConfigInfo>(R"({"config_name":"c","config_name":"d","usage":"summary","is_default":true,"extra_config":""})"),
         "duplicate field `config_name`"},
        {config_error_of<ModelConfigInfo>(R"({"config_name":"c","usage":1,"is_default":true,"extra_config":""})"),
         "invalid type: integer `1`, expected variant identifier"},
        {config_error_of<ModelConfigInfo>(R"({"config_name":"c","usage":"summary","is_default":"true","extra_config":""})"),
         "invalid type: string \"true\", expected a boolean"},
        {config_error_of<ModelConfigInfo>(R"(["c","summary",true])"),
         "invalid length 3, expected struct ModelConfigInfo with 11 elements"},
        {config_error_of<ModelConfigInfo>("7"), "invalid type: integer `7`, expected struct ModelConfigInfo"},
        {config_error_of<ModelDetailInfo>(R"({"provider":"p"})"), "missing field `model_name`"},
        {config_error_of<ModelDetailInfo>(R"({"model_name":"m","encrypted_model_params":null})"),
         "invalid type: null, expected a string"},
        {config_error_of<ModelDetailInfo>("[]"), "invalid length 0, expected struct ModelDetailInfo with 17 elements"},
        {config_error_of<ModelConfigMeta>(R"({"prompt_tokens":"9"})"), "invalid type: string \"9\", expected i32"},
        {config_error_of<ModelConfigMeta>("[]"), "invalid length 0, expected struct ModelConfigMeta with 8 elements"},
        {config_error_of<ModelEcryptedPrompt>(R"({"prompt_key":"k"})"), "missing field `prompt_template`"},
        {config_error_of<ModelEcryptedPrompt>(R"({"prompt_template":"t"})"), "missing field `prompt_key`"},
        {config_error_of<ModelEcryptedPrompt>(R"(["k"])"), "invalid length 1, expected struct ModelEcryptedPrompt with 4 elements"},
        {config_error_of<ModelConfigMeta>(R"({"prompt_tokens":2147483648})"), "expected i32"},
        {config_error_of<ModelConfigMeta>(R"({"client_config":{"enable_vond_next":true}})"),
         "invalid type: map, expected a string"},
        {config_error_of<ModelDisplayConfig>(R"({"display_name":"d","fee_model_level":"3"})"),
         "invalid type: string \"3\", expected i32"},
        {config_error_of<ModelDetailInfo>(R"({"model_name":"m","max_turn":-1})"), "invalid value: integer `-1`, expected u64"},
        {config_error_of<ModelDetailInfo>(R"({"model_name":"m","max_turn":2.5})"), "expected u64"},
        {config_error_of<ModelDetailInfo>(R"({"model_name":"m","model_extra_config":{"v2_render_by_dsl":true}})"),
         "invalid type: map, expected a string"},
        {config_error_of<ModelDetailInfo>(R"({"model_name":"m","model_name":"n"})"), "duplicate field `model_name`"},
        {config_error_of<ModelDetailInfo>(R"({"model_name":"m","icon":{"light":1}})"), "expected a string"},
        {config_error_of<ModelDetailInfo>(R"({"model_name":"m","encrypted_prompt_list":["a",null]})"),
         "invalid type: null, expected a string"},
        {config_error_of<ModelDisplayConfig>("{}"), "missing field `display_name`"},
        {config_error_of<ModelDisplayConfig>("true"), "invalid type: boolean `true`, expected struct ModelDisplayConfig"},
        {config_error_of<DetailParamResponseData>(R"({"metadata":null})"), "missing field `config_info_list`"},
        {config_error_of<DetailParamResponseData>(R"({"config_info_list":null})"), "invalid type: null, expected a sequence"},
        {config_error_of<DetailParamResponseData>(R"({"config_info_list":[]}x)"), "trailing characters"},
        {config_error_of<DetailParamResponseData>(R"({"config_info_list":[],"metadata":{"prompt_tokens":1.5}})"),
         "expected i32"},
        {config_error_of<DetailParamResponseData>("[]"),
         "invalid length 0, expected struct DetailParamResponseData with 3 elements"},
    };
    // Prints the expected part too, since the rows carry no name and the message alone would not
    // tell which one failed.
    for (const auto& c : cases) EXPECT_NE(c.got.find(c.want), std::string::npos) << c.got << "\n  want: " << c.want;
}

}  // namespace
}  // namespace corvo::model
