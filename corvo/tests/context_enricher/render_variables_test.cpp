// The render variables record: the map conversion of texts, flags and counts, and its JSON text.
#include "domain/context_enricher/render_variables.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvo::context_enricher {
namespace {

// Takes the map through the record to JSON text and parses that again, so the tests see what a
// reader of the text would. Text that is not valid JSON makes the parse throw, which fails the
// test.
boost::json::object json_of(const std::map<std::string, std::string>& map) {
    auto text = render_variables_to_json(render_variables_from_map(map));
    EXPECT_TRUE(text.has_value());
    return boost::json::parse(*text).as_object();
}

TEST(RenderVariables, EmptyMapGives97NullsInOrder) {
    auto text = render_variables_to_json(render_variables_from_map({}));
    ASSERT_TRUE(text);
    auto object = boost::json::parse(*text).as_object();
    // The member count is fixed: a variable the map does not name is written as null, not left
    // out.
    EXPECT_EQ(object.size(), render_variable_count);
    for (const auto& [key, value] : object) EXPECT_TRUE(value.is_null()) << key;
    EXPECT_EQ(text->substr(0, 34), "{\"agent_name\":null,\"agent_type\":nu");
    // All values are null here, so a space could only come from formatting; the text must be
    // compact.
    EXPECT_EQ(text->find(' '), std::string::npos);
    // language sits between enable_plan_mode and user_message_simplify.
    auto plan = text->find("\"enable_plan_mode\"");
    auto language = text->find("\"language\"");
    auto simplify = text->find("\"user_message_simplify\"");
    EXPECT_LT(plan, language);
    EXPECT_LT(language, simplify);
    EXPECT_TRUE(text->ends_with("\"diff_patch_path\":null}"));
}

TEST(RenderVariables, FlagsAndNumbersParseStrictly) {
    struct Case {
        std::string key;
        std::string value;
        boost::json::value expected;
    };
    // A flag takes exactly "true" or "false". A count takes digits with an optional plus, up to
    // 18446744073709551615, the largest 64-bit value; anything larger becomes null and is not
    // clamped. Empty input is null for flags and counts but stays an empty string for a text.
    const Case cases[] = {
        {"is_auto_mode", "true", true},
        {"is_auto_mode", "false", false},
        {"is_auto_mode", "True", nullptr},
        {"is_auto_mode", "1", nullptr},
        {"is_auto_mode", " true", nullptr},
        {"is_auto_mode", "", nullptr},
        {"left_turns", "+42", 42u},
        {"left_turns", "007", 7u},
        {"left_turns", "18446744073709551615", 18446744073709551615ull},
        {"left_turns", "99999999999999999999", nullptr},
        {"left_turns", "-1", nullptr},
        {"left_turns", "+", nullptr},
        {"left_turns", "12a", nullptr},
        {"left_turns", "", nullptr},
        {"hash_file", " 3", nullptr},
        {"powered_by", "", ""},
        {"input", "say \"hi\"\\\n\x01", "say \"hi\"\\\n\x01"},
    };
    for (const auto& c : cases) {
        auto object = json_of({{c.key, c.value}});
        // Boost.JSON compares integers by value, so the parsed signed 42 equals the unsigned 42u
        // of the table.
        EXPECT_EQ(object.at(c.key), c.expected) << c.key << "=" << c.value;
    }
}

TEST(RenderVariables, KeysOutsideTheRecordAreDropped) {
    auto object = json_of({{"is_custom_agent", "true"}, {"tool_list", "x"}, {"agent_name", "a"}});
    // The unknown keys neither add members nor make the conversion fail, and the known key beside
    // them keeps its value.
    EXPECT_EQ(object.size(), render_variable_count);
    EXPECT_FALSE(object.contains("is_custom_agent"));
    EXPECT_EQ(object.at("agent_name"), "a");
}

}  // namespace
}  // namespace corvo::context_enricher
