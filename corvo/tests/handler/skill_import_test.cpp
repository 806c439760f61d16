// Skill folder names made from the IDE's skill ids.
#include "handler/skill_import/skill_import_handler.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

TEST(SkillImport, SanitizedNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"My Skill!", "My-Skill"},       {"--a__b--", "a__b"},  {"数据 分析", "数据-分析"}, {"!!!", "skill"},
        {"----", "skill"},               {"", "skill"},         {"caf\xC3\xA9", "caf"},    {"a\xC3\xA9" "b", "a-b"},
        {"x  \t y", "x-y"},              {"\xE4\xB8\x80\xE9\xBE\xA5", "\xE4\xB8\x80\xE9\xBE\xA5"},  // U+4E00, U+9FA5
        {"\xE9\xBE\xA6", "skill"},  // U+9FA6 lies past the range
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(sanitize_skill_name(text), want) << text;
}

}  // namespace
}  // namespace corvo::handler
