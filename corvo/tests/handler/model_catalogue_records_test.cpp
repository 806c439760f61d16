/*
 * Decodes model catalogue records from JSON text and checks which members are required, what
 * absent or null ones become and how errors are worded. Successful reads are inspected member by
 * member; failing ones go through a helper that turns the result into a string for one table.
 * Unknown keys in an object are skipped, nested values included.
 */
#include "domain/records/model/model_catalogue_records.hpp"

#include <gtest/gtest.h>

namespace corvo::model {
namespace {

// Success gives "decoded", which contains none of the expected error parts, so a text that is
// wrongly accepted fails its case and prints that word.
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("decoded") : r.error().message;
}

TEST(ModelCatalogueRecords, DisplayConfigReadsOnlyItsNameAsRequired) {
    auto only_name = json::from_text<ModelDisplayConfig>(R"({"display_name":"D","x":{"nested":[1,{"a":2}]}})");
    ASSERT_TRUE(only_name) << only_name.error().message;
    EXPECT_EQ(only_name->display_name, "D");
    EXPECT_FALSE(only_name->is_new || only_name->fee_model_level || only_name->commercial_info ||
                 only_name->memory_display_config || only_name->tags);

    auto full = json::from_text<ModelDisplayConfig>(
        R"({"display_name":"D","commercial_info":{"manual_usage":3},"memory_display_config":{},"fee_model_level":2})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->commercial_info->manual_usage, 3.0);
    // An empty object gives a config that is present with both flags false, whereas null, tested
    // next, gives no config at all.
    EXPECT_FALSE(full->memory_display_config->enable);
    EXPECT_FALSE(full->memory_display_config->is_new);

    auto null_memory = json::from_text<ModelDisplayConfig>(R"({"display_name":"D","memory_display_config":null})");
    ASSERT_TRUE(null_memory);
    EXPECT_FALSE(null_memory->memory_display_config);

    // This record takes an array shorter than its member list, with is_new falling back to false.
    // The records given short arrays in ReaderErrors refuse them.
    auto short_memory = json::from_text<MemoryDisplayConfig>("[true]");
    ASSERT_TRUE(short_memory);
    EXPECT_TRUE(short_memory->enable);
    EXPECT_FALSE(short_memory->is_new);
}

TEST(ModelCatalogueRecords, DetailConfigKeysArePascalCaseOnly) {
    // "max_token" is not the key of the member max_token, so the 5 is skipped as unknown. The
    // integer 1 is accepted for Temperature and reads as 1.0.
    auto r = json::from_text<ModelDetailConfig>(R"({"max_token":5,"TopK":4,"Temperature":1,"Stop":["x"]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->max_token);
    EXPECT_EQ(r->top_k, 4);
    EXPECT_EQ(r->temperature, 1.0);
    EXPECT_EQ(r->stop, std::vector<std::string>{"x"});

    auto prompts = json::from_text<std::optional<std::vector<ModelPromptConfig>>>("null");
    ASSERT_TRUE(prompts);
    // The outer result succeeded; this looks at the optional inside it, which null leaves empty.
    EXPECT_FALSE(*prompts);
}

TEST(ModelCatalogueRecords, ReaderErrors) {
    // An error inside a nested record or a list item fails the whole read: a null enable is
    // refused although a null memory_display_config is accepted. The value 4294967296 is 2^32, too
    // large for a 32-bit integer, so it is reported as an invalid value rather than an invalid
    // type.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {error_of<ModelDisplayConfig>(R"({"is_new":true})"), "missing field `display_name`"},
        {error_of<ModelDisplayConfig>(R"({"display_name":"a","display_name":"b"})"), "duplicate field `display_name`"},
        {error_of<ModelDisplayConfig>(R"(["d"])"), "invalid length 1, expected struct ModelDisplayConfig with 18 elements"},
        {error_of<ModelCommercialInfo>("[1]"), "invalid length 1, expected struct ModelCommercialInfo with 2 elements"},
        {error_of<ModelCommercialInfo>(R"({"info":"i"})"), "missing field `manual_usage`"},
        {error_of<ModelCustomConfig>("[]"), "invalid length 0, expected struct ModelCustomConfig with 11 elements"},
        {error_of<ModelDetailConfig>("[]"), "invalid length 0, expected struct ModelDetailConfig with 12 elements"},
        {error_of<ModelPromptConfig>(R"(["k"])"), "invalid length 1, expected struct ModelPromptConfig with 3 elements"},
        {error_of<std::vector<ModelPromptConfig>>(R"([{"prompt_key":"a"},{"prompt_label":"x"}])"),
         "missing field `prompt_key`"},
        {error_of<ModelCustomConfig>(R"({"custom_model_id":"12"})"), "invalid type: string \"12\", expected i64"},
        {error_of<ModelDisplayConfig>(R"({"display_name":"d","memory_display_config":{"enable":null}})"),
         "invalid type: null, expected a boolean"},
        {error_of<ModelDisplayConfig>(R"({"display_name":"d","fee_model_level":4294967296})"), "invalid value"},
    };
    for (const auto& c : cases) EXPECT_NE(c.got.find(c.want), std::string::npos) << c.got;
}

}  // namespace
}  // namespace corvo::model
