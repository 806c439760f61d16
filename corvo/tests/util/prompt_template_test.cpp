/*
 * Covers the path from a named prompt text to its rendered form: looking strings up in the store,
 * filling in variables from JSON or a string map, and caching compiled templates by their text. It
 * also pins the default variables of the rules section and the parsing of chat roles. The last
 * test reads the source tree and checks that the keys written there as literals exist in the
 * store, so a removed or misspelt key fails here and not at run time.
 */
#include "domain/records/chat/chat_message_role.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvo::util {
namespace {

namespace bj = boost::json;

TEST(PromptTemplate, RendersWithObjectContextAndRecords) {
    // The angle brackets and ampersand must come out unchanged, since prompts are not HTML.
    auto out = render_prompt_template("{{ dir_path }}: {{ n }}", bj::value{{"dir_path", "/w/a<b>&"}, {"n", 2}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "/w/a<b>&: 2");

    std::map<std::string, std::string> vars{{"user_input", "fix it"}};
    auto rendered = render_prompt_template(named_prompt_template("prompt_template_plan_user_input"), vars);
    ASSERT_TRUE(rendered) << rendered.error().message;
    EXPECT_EQ(*rendered, "<user_input>\nfix it\n</user_input>");
}

TEST(PromptTemplate, ContextThatIsNotAnObjectIsAnError) {
    // Treating such a context as empty would quietly render b, because x is undefined; the caller
    // must get an error instead.
    for (const bj::value& context : {bj::value(bj::array{1}), bj::value("text"), bj::value(nullptr)}) {
        auto out = render_prompt_template("{% if x is defined %}a{% else %}b{% endif %}", context);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, TemplateError::Kind::context);
    }
    auto out = render_prompt_template("x", bj::value(bj::array{}));
    EXPECT_EQ(out.error().message, "render context must be a JSON object, not an array");
}

TEST(PromptTemplate, CacheKeepsCompiledTextsButNotFailuresAndStaysBounded) {
    // Earlier tests in the same process may have filled the cache, so the checks count from the
    // size found here.
    const std::size_t before = template_cache_size();
    const std::string text = "cache probe {{ a }}";
    ASSERT_TRUE(render_prompt_template(text, bj::value{{"a", 1}}));
    ASSERT_TRUE(render_prompt_template(text, bj::value{{"a", 2}}));
    // The second render differs only in its context, so it reuses the entry of the first. One more
    // trailing space in the text below is enough to make a new entry.
    EXPECT_EQ(template_cache_size(), before + 1);
    ASSERT_TRUE(render_prompt_template(text + " ", bj::value{{"a", 2}}));
    EXPECT_EQ(template_cache_size(), before + 2);

    // A text that does not compile fails the same way every time and is never kept.
    for (int i = 0; i < 2; ++i) {
        auto bad = render_prompt_template("{% if %}", bj::object{});
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, TemplateError::Kind::syntax);
    }
    EXPECT_EQ(template_cache_size(), before + 2);

    // 50 more distinct texts than the cache can hold, so it has to drop entries whatever it held
    // before, and must end exactly full.
    for (std::size_t i = 0; i < template_cache_capacity + 50; ++i)
        ASSERT_TRUE(render_prompt_template("distinct " + std::to_string(i), bj::object{}));
    EXPECT_EQ(template_cache_size(), template_cache_capacity);
}

TEST(PromptTemplate, ParallelRendersOfOneTextAgree) {
    const std::string text = "{% for i in range(n) %}{{ i }}{% endfor %}";
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes t while threads run. The
        // rest is captured by reference, which holds because all threads are joined before the
        // locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto out = render_prompt_template(text, bj::value{{"n", t}});
                // Each thread writes only its own slot, so no lock is needed. A failed render
                // leaves its message there, but the next round overwrites it, so the checks below
                // see the last of the 200.
                results[static_cast<std::size_t>(t)] = out ? *out : out.error().message;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(results[0], "");
    EXPECT_EQ(results[3], "012");
    EXPECT_EQ(results[7], "0123456");
}

TEST(PromptTemplate, RulesSectionDefaultsAndLanguageNames) {
    auto vars = rules_section_variables({});
    // A vector and not a map, because the order of the variables is part of the result.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"workspace_path", ""},
        {"locale", "English"},
        {"language_settings", "English"},
        {"finish_tool_name", "finish"},
        {"agent_type", "builder"},
        {"toolcall_signal", "[@@toolcall@@]"},
        {"response_signal", "[@@response@@]"},
        {"language_priority",
         "Always answer in English, unless the user explicitly asks for another language. Code, identifiers and "
         "file paths stay as they are."},
    };
    EXPECT_EQ(vars, expected);

    // An unknown language code such as xx falls back to English. is_auto_mode appears only when
    // given, and takes its place right after agent_type, which moves the later entries back by
    // one.
    auto given = rules_section_variables(
        {{"locale", "zh-cn"}, {"language_settings", "xx"}, {"is_auto_mode", "true"}, {"agent_type", "solo"}});
    EXPECT_EQ(given[1], (std::pair<std::string, std::string>{"locale", "Chinese"}));
    EXPECT_EQ(given[2].second, "English");
    EXPECT_EQ(given[4].second, "solo");
    EXPECT_EQ(given[5], (std::pair<std::string, std::string>{"is_auto_mode", "true"}));
    // The closing instruction follows the locale, here Chinese, and not language_settings, which
    // fell back to English.
    EXPECT_NE(given.back().second.find("Always answer in Chinese"), std::string::npos);

    // Codes match in lower case only; the upper-case form gets the caller's fallback.
    EXPECT_EQ(language_name_for_locale("pt-br", "English"), "Portuguese (Brazil)");
    EXPECT_EQ(language_name_for_locale("PT-BR", "dflt"), "dflt");
    // Unset counts as enabled. An explicit false disables the section unless the second argument
    // is true.
    EXPECT_TRUE(rules_section_enabled(std::nullopt, false));
    EXPECT_FALSE(rules_section_enabled(false, false));
    EXPECT_TRUE(rules_section_enabled(false, true));
}

TEST(PromptTemplate, ChatMessageRoleFromText) {
    EXPECT_EQ(chat::parse_chat_message_role("assistant"), chat::ChatMessageRole::assistant);
    EXPECT_EQ(chat::parse_chat_message_role("system"), chat::ChatMessageRole::system);
    // Roles match exactly, with no trimming or case folding, and the error quotes the input as
    // given.
    for (const char* bad : {"User", "", " user"})
        EXPECT_EQ(chat::parse_chat_message_role(bad).error(), "Invalid chat message role: " + std::string(bad));
}

TEST(StringStore, LookupCopiesAndMissingKeyIsADefect) {
    std::string a = get_string("prompt_template_plan_rules");
    std::string b = get_string("prompt_template_plan_rules");
    EXPECT_EQ(a, b);
    // Both strings are alive at once, so different addresses show that each call hands out its own
    // copy.
    EXPECT_NE(a.data(), b.data());
    try {
        get_string("no_such_key");
        FAIL() << "a missing key must not return";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Failed to get data from magic pool no_such_key");
    }
}

TEST(StringStore, LineSetOfDenyList) {
    // The text is trimmed once as a whole and then split: a loses its leading space and c its
    // trailing one, while the inner line keeps its space. The carriage return is dropped, and the
    // blank line inside stays as an empty entry.
    EXPECT_EQ(line_set("\n\n a\r\n\n b\nc \n\n"), (std::set<std::string>{"a", "", " b", "c"}));
    // Nothing but whitespace gives no entries, not one empty entry.
    EXPECT_EQ(line_set("  \n "), std::set<std::string>{});
    EXPECT_TRUE(plan_command_deny_list().contains("rm -rf /"));
}

// Every named template, and every key the sources pass to get_string, exists in the store and
// every prompt template compiles.
TEST(StringStore, EveryKeyTheCodeUsesExistsAndCompiles) {
    for (auto key : named_prompt_template_keys()) {
        EXPECT_TRUE(find_builtin_string(key)) << key;
    }
    // Finds only calls whose argument is a plain string literal, also when a line break follows
    // the parenthesis. The re delimiter is needed because the pattern itself contains a closing
    // parenthesis followed by a quote.
    const std::regex call(R"re(get_string\(\s*"([A-Za-z0-9_]+)"\s*\))re");
    std::set<std::string> used;
    for (const auto& root : {"corvo/src", "libs"}) {
        // The source tree must be present where the test runs; the iterator throws if a directory
        // is missing.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(CORVO_SOURCE_DIR) + "/" + root)) {
            auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".hpp") continue;
            std::ifstream in(entry.path());
            std::stringstream ss;
            ss << in.rdbuf();
            std::string text = ss.str();
            // The iterator points into text and call, so both must be named objects that outlive
            // the loop. Group 1 is the key without its quotes.
            for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) used.insert((*it)[1]);
        }
    }
    // Without this check, a wrong path filter or pattern would find nothing and the test would
    // still pass.
    EXPECT_FALSE(used.empty());
    for (const auto& key : used) EXPECT_TRUE(find_builtin_string(key)) << key;
    for (auto key : builtin_string_keys()) {
        // Other stored strings need not be templates, so only keys with this prefix are compiled.
        if (!key.starts_with("prompt_template_")) continue;
        auto compiled = Template::compile(*find_builtin_string(key));
        EXPECT_TRUE(compiled) << key << ": " << compiled.error().message;
    }
}

}  // namespace
}  // namespace corvo::util
