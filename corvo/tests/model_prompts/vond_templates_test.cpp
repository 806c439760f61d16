// The vond agents' template keys, their built-in texts (every key has one, each read once) and
// the splitting of user-input templates.
#include "domain/records/model/vond_templates.hpp"

#include "infrastructure/util/string_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

namespace corvo::model {
namespace {

// The agent kind's name sits between the family prefix and the ending that tells the text's use.
// Snippets have "misc" before their name instead and no ending. Renaming a kind changes its key,
// and the stored text must then be renamed with it.
TEST(VondTemplateKeys, KeysFromKindNames) {
    EXPECT_EQ(vond_builder_snippet_key(VondBuilderSnippetKind::command_generate_project_rules),
              "prompt_template_vond_builder_misc_command_generate_project_rules");
    EXPECT_EQ(vond_coder_sub_agent_result_key(VondCoderAgentKind::search_agent),
              "prompt_template_vond_coder_search_agent_sub_agent_result");
    EXPECT_EQ(vond_builder_user_input_key(VondBuilderAgentKind::document_agent),
              "prompt_template_vond_builder_document_agent_user_input");
    EXPECT_EQ(vond_coder_snippet_key(VondCoderSnippetKind::toolcall_format_final_reminder_snippet),
              "prompt_template_vond_coder_misc_toolcall_format_final_reminder_snippet");
    EXPECT_EQ(vond_builder_base_prompt_key(VondBuilderAgentKind::compact_prompt),
              "prompt_template_vond_builder_compact_prompt_base_prompt");
    EXPECT_EQ(vond_coder_snippet_kind_name(VondCoderSnippetKind::system_reminder_plan_mode_deactive),
              "system_reminder_plan_mode_deactive");
    // Both families may use the same snippet name without a clash, because the full keys differ in
    // their coder or builder prefix.
    EXPECT_EQ(vond_coder_snippet_kind_name(VondCoderSnippetKind::system_reminder_terminal_information),
              vond_builder_snippet_kind_name(VondBuilderSnippetKind::system_reminder_terminal_information));
}

TEST(VondBuiltinTexts, EveryKeyHasItsText) {
    auto keys = vond_builtin_text_keys();
    // The list and the set built from it must both have 75 entries, so no key occurs twice. Adding
    // or removing a built-in text means changing both numbers.
    EXPECT_EQ(keys.size(), 75u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 75u);
    for (const auto& key : keys) {
        auto text = util::find_builtin_string(key);
        // The text is read through on the next line, so a missing one must end the test here.
        ASSERT_TRUE(text) << key;
        EXPECT_FALSE(text->empty()) << key;
    }
    // The accessors give the stored texts, the same object on every call.
    EXPECT_EQ(vond_coder_base_prompt(VondCoderAgentKind::master_agent),
              util::get_string("prompt_template_vond_coder_master_agent_base_prompt"));
    EXPECT_EQ(&vond_builder_snippet(VondBuilderSnippetKind::context_core_memories_snippet),
              &vond_builder_snippet(VondBuilderSnippetKind::context_core_memories_snippet));
    EXPECT_EQ(vond_builder_user_input(VondBuilderAgentKind::web_development_agent),
              util::get_string(vond_builder_user_input_key(VondBuilderAgentKind::web_development_agent)));
    EXPECT_EQ(vond_coder_snippet(VondCoderSnippetKind::system_reminder_plan_mode_approved),
              util::get_string(vond_coder_snippet_key(VondCoderSnippetKind::system_reminder_plan_mode_approved)));
    // This accessor returns a pointer, since not every kind has such a text. Null is the regular
    // answer for the master agent and the compact prompt, and callers must check for it.
    ASSERT_NE(vond_coder_sub_agent_result(VondCoderAgentKind::custom_sub_agent), nullptr);
    EXPECT_EQ(*vond_coder_sub_agent_result(VondCoderAgentKind::search_agent),
              util::get_string("prompt_template_vond_coder_search_agent_sub_agent_result"));
    EXPECT_EQ(vond_coder_sub_agent_result(VondCoderAgentKind::master_agent), nullptr);
    EXPECT_EQ(vond_coder_sub_agent_result(VondCoderAgentKind::compact_prompt), nullptr);
    // The renderer appends the user's own parts after the templates: no built-in user-input
    // template renders the user's text a second time.
    for (std::size_t i = 0; i < vond_builder_agent_kind_count; ++i)
        EXPECT_EQ(vond_builder_user_input(static_cast<VondBuilderAgentKind>(i)).find("user_input"), std::string::npos)
            << vond_builder_agent_kind_name(static_cast<VondBuilderAgentKind>(i));
}

// Two threads ask one empty OnceText for its value at the same time. The loader may run once only,
// and both must get a reference to the same string.
TEST(VondBuiltinTexts, ConcurrentFirstUsesLoadOnce) {
    OnceText text;
    std::atomic<int> loads{0};
    // Both readers wait here until the other has arrived, so neither can finish loading before the
    // other has started.
    std::barrier start(2);
    // Each reader writes only its own slot, and the slots are read after both joins, so they need
    // no lock.
    const std::string* seen[2] = {};
    auto reader = [&](int i) {
        start.arrive_and_wait();
        seen[i] = &text.get([&] {
            ++loads;
            // The pause keeps the first load open long enough for the second reader to arrive
            // while it is still running.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return std::string("loaded");
        });
    };
    std::thread a(reader, 0), b(reader, 1);
    a.join();
    b.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(*seen[0], "loaded");
}

TEST(VondUserTemplates, SplitAtLinesOfThreeHyphens) {
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    };
    // A separator is a line of exactly three hyphens, and the line breaks around it belong to no
    // part. "a\n---\n" thus gives "a" and an empty last part, and an empty text gives one empty
    // part. Four hyphens, or hyphens with other text on the line, leave the text whole.
    const Case cases[] = {
        {"a\n---\nb\n---\nc", {"a", "b", "c"}},
        {"a\n---\n", {"a", ""}},
        {"", {""}},
        {"a --- b\n--- c\n", {"a --- b\n--- c\n"}},
        {"a\n----\nb", {"a\n----\nb"}},
        {"\n---\n\n---\n", {"", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_user_templates(c.text), c.parts) << c.text;
    // Only the user text is split. The system text keeps its separator line and stays one
    // template.
    auto prompt = make_vond_builder_agent_prompt("system\n---\nwhole", "u1\n---\nu2");
    EXPECT_EQ(prompt.system_template, "system\n---\nwhole");
    EXPECT_EQ(prompt.user_templates, (std::vector<std::string>{"u1", "u2"}));
}

}  // namespace
}  // namespace corvo::model
