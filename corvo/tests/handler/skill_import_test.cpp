// Skill folder names made from the IDE's skill ids.
#include "handler/skill_import/skill_import_handler.hpp"

#include "../support/scoped_env.hpp"

#include "corvo/base/deadline.hpp"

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

// A download time-out beyond what the clock counts is the longest wait: it wrapped round to a
// deadline already passed, and every import failed with "Download timed out after
// -9223372036854775808 ms".
TEST(SkillImport, AHugeDownloadTimeoutIsTheLongestWait) {
    for (const char* ms : {"10000000000000", "9223372036854775808", "18446744073709551615"}) {
        test_support::ScopedEnv timeout("CORVO_SKILL_IMPORT_DOWNLOAD_TIMEOUT_MS", ms);
        EXPECT_EQ(SkillImportLimits::from_settings().download_timeout, base::longest_wait) << ms;
    }
    test_support::ScopedEnv timeout("CORVO_SKILL_IMPORT_DOWNLOAD_TIMEOUT_MS", "300");
    EXPECT_EQ(SkillImportLimits::from_settings().download_timeout.count(), 300);
}

}  // namespace
}  // namespace corvo::handler
