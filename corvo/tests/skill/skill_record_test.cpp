// The shared frontmatter, the skill record's wire form and the list rules.

#include "domain/skill/image_size_suffix.hpp"
#include "domain/skill/skill_record.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::skill {
namespace {

TEST(SkillMd, SplitsTheFrontmatterAndNamesWhatIsWrong) {
    // Blank lines and indentation before the opening dashes are tolerated, and so are CRLF line
    // ends. The body is trimmed at its two ends only: "\r\n# Body\r\nline\r\n" comes back as "#
    // Body\r\nline", with its inner CRLF intact.
    auto ok = parse_skill_md("\n\n  ---\r\nname: pdf\r\ndescription: Reads PDFs\r\n---\r\n\r\n# Body\r\nline\r\n");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->first.name, "pdf");
    EXPECT_EQ(ok->first.description, "Reads PDFs");
    EXPECT_EQ(ok->second, "# Body\r\nline");

    struct Case {
        std::string text;
        // Only the start is compared, because the text after "Failed to parse frontmatter: "
        // depends on which check failed.
        std::string error_start;
    };
    // The first row has its dashes below a heading, so they do not count as an opening. The last
    // three have both delimiters and fail on their content: a missing description, a repeated key,
    // and a flag that is not a boolean.
    const Case cases[] = {
        {"# Heading\n---\nname: a\n---\n", "File does not contain frontmatter"},
        {"---\nname: a\ndescription: b\n", "Frontmatter closing delimiter not found"},
        // The line end after the opening dashes is dropped, so an empty block has no closing line.
        {"---\n---\nbody\n", "Frontmatter closing delimiter not found"},
        {"---\nname: a\n---\n", "Failed to parse frontmatter: "},
        {"---\nname: a\ndescription: b\nname: c\n---\n", "Failed to parse frontmatter: "},
        {"---\nname: a\ndescription: b\nuser-invocable: maybe\n---\n", "Failed to parse frontmatter: "},
    };
    for (const auto& c : cases) {
        auto r = parse_skill_md(c.text);
        // An ASSERT, because error() below may be read only once the result is known to be a
        // failure.
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.text << " -> " << r.error();
    }
}

TEST(SkillMd, FlagsDefaultWhenAbsentOrNullAndScopeFollowsTheBuiltinFlag) {
    struct Case {
        std::string extra;
        bool user_invocable;
        bool disable_model_invocation;
    };
    // A null, spelled either "null" or "~", counts as an absent key, so the second null row ends
    // with the same flags as the empty one.
    const Case cases[] = {
        {"", true, false},
        {"user-invocable: false\n", false, false},
        {"user-invocable: null\ndisable-model-invocation: ~\n", true, false},
        {"disable-model-invocation: true\n", true, true},
    };
    for (const auto& c : cases) {
        // The extra text is spliced in just before the closing dashes, so each non-empty row must
        // end in a newline or the delimiter would join its last line.
        auto s = skill_from_skill_md("---\nname: n\ndescription: d\n" + c.extra + "---\nx", "folder", false);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->user_invocable, c.user_invocable) << c.extra;
        EXPECT_EQ(s->disable_model_invocation, c.disable_model_invocation) << c.extra;
        EXPECT_EQ(s->scope, SkillScope::Project);
        EXPECT_FALSE(s->is_builtin);
        // The folder name comes from the second argument, not from the "name" key, which is "n"
        // here.
        EXPECT_EQ(s->folder_name, "folder");
    }
    auto b = skill_from_skill_md("---\nname: n\ndescription: d\n---\n", "n", true);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->is_builtin);
    EXPECT_EQ(b->scope, SkillScope::Builtin);
}

TEST(SkillRecord, IsWrittenInFieldOrderWithNullSourceAndNoAbsentModel) {
    Skill s;
    s.name = "a";
    s.scope = SkillScope::ShadowKnowledge;
    // Comparing text rather than parsed JSON pins the key order too. An unset source folder is
    // still written, as null, while no model key appears at all.
    EXPECT_EQ(json::to_text(json::encode(s)),
              R"({"name":"a","description":"","detail":"","folder_name":"","is_builtin":false,"scope":"ShadowKnowledge",)"
              R"("enabled":true,"user_invocable":true,"disable_model_invocation":false,"from_agents":false,)"
              R"("source_workspace_folder":null})");
}

TEST(SkillLists, ColonValuesAreQuotedOnlyWhereThePlainReadingFails) {
    // A colon inside the value brings on the quotes even with no space after it, as in 10:30.
    // Indentation is kept and inner double quotes are escaped. Values that already open with a
    // quote or a bracket come back unchanged, as do the trailing spaces of an empty value.
    const std::pair<std::string, std::string> cases[] = {
        {"description: Run tests: now", R"(description: "Run tests: now")"},
        {"  time: 10:30", R"(  time: "10:30")"},
        {R"(say: a "b": c)", R"(say: "a \"b\": c")"},
        {"title: 'a: b'", "title: 'a: b'"},
        {"tags: [a: b]", "tags: [a: b]"},
        {"name: plain", "name: plain"},
        {"no colon here", "no colon here"},
        {"empty:   ", "empty:   "},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_colon_value(in), out) << in;
}

TEST(SkillLists, VisibilityOrderAndTexts) {
    auto skill = [](std::string name, bool enabled, bool no_model) {
        Skill s;
        s.name = std::move(name);
        s.enabled = enabled;
        s.disable_model_invocation = no_model;
        return s;
    };
    const std::set<std::string, std::less<>> none, mentioned{"off", "manual"};
    EXPECT_TRUE(is_listed_skill(skill("on", true, false), none));
    EXPECT_FALSE(is_listed_skill(skill("off", false, false), none));
    EXPECT_FALSE(is_listed_skill(skill("manual", true, true), none));
    // A mention by name overrides both reasons for hiding: the disabled state and the ban on model
    // invocation.
    EXPECT_TRUE(is_listed_skill(skill("off", false, false), mentioned));
    EXPECT_TRUE(is_listed_skill(skill("manual", true, true), mentioned));

    std::vector<Skill> list{skill("b", true, false), skill("B", true, false), skill("a", true, false),
                            skill("ab", true, false)};
    sort_skills_by_name(list);
    std::vector<std::string> names;
    for (const auto& s : list) names.push_back(s.name);
    // The order goes by character code, so "B" (66) comes before "a" (97), and a prefix such as
    // "a" comes before "ab".
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));

    // The match is case-sensitive, and the bare "VEMO-knowledges" without a further part is not
    // enough.
    EXPECT_TRUE(is_knowledges_skill("VEMO-knowledges-init"));
    EXPECT_FALSE(is_knowledges_skill("vemo-knowledges-init"));
    EXPECT_FALSE(is_knowledges_skill("VEMO-knowledges"));

    EXPECT_EQ(format_skill_list({}), "No skills found in the workspace.");
    Skill a = skill("a", true, false), b = skill("b", true, false);
    a.description = "x";
    b.description = "y";
    // Numbering starts at 1 and each entry ends with a blank line, the last one included.
    EXPECT_EQ(format_skill_list({a, b}),
              "Found 2 skill(s):\n\n1. **a**\n   Description: x\n\n2. **b**\n   Description: y\n\n");
    a.detail = "do it";
    EXPECT_EQ(format_skill_details(a), "# a\n\n**Description:** x\n\n**Details:** do it");
}

TEST(ImageSizeSuffix, ReadsOnlyAWellFormedEnding) {
    EXPECT_EQ(parse_image_size_suffix("shot_png_800x600"), (ImageSizeSuffix{"image/png", 800, 600}));
    // The ending decides: the earlier "_gif_1x2" is just part of the name.
    EXPECT_EQ(parse_image_size_suffix("a_gif_1x2_png_3x4"), (ImageSizeSuffix{"image/png", 3, 4}));
    // 4294967295 is the largest 32-bit unsigned value. One more, in the list below, is refused
    // rather than wrapped round to 0.
    EXPECT_EQ(parse_image_size_suffix("x_jpeg_4294967295x1"), (ImageSizeSuffix{"image/jpeg", 4294967295u, 1}));
    for (const char* bad : {"shot_PNG_800x600", "x_jpeg_4294967296x10", "shot_png_800x600.png", "png_800x600", ""})
        EXPECT_FALSE(parse_image_size_suffix(bad)) << bad;
}

}  // namespace
}  // namespace corvo::skill
