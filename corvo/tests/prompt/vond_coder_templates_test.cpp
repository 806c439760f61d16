// The vond coder template catalogue: one set per coder kind from the built-in texts, role
// definitions and sub-agent results for the two sub-agent kinds, and the 28 snippets by name.

#include "domain/prompt/vond_coder_templates.hpp"

#include "infrastructure/util/string_store.hpp"

#include <gtest/gtest.h>

namespace corvo::prompt {
namespace {

TEST(VondCoderTemplates, EachKindHasItsSetAndEverySnippetItsText) {
    const VondCoderTemplates& catalogue = vond_coder_templates();
    EXPECT_EQ(&catalogue, &vond_coder_templates());
    ASSERT_EQ(catalogue.coders.size(), 4u);
    struct Case {
        VondCoderType type;
        const char* name;
        const SubAgentDefinition* role;
        bool result;
    };
    const Case cases[] = {
        {VondCoderType::master_agent, "master_agent", nullptr, false},
        {VondCoderType::search_agent, "search_agent", &vond_coder_search_agent_definition(), true},
        {VondCoderType::compact_prompt, "compact_prompt", nullptr, false},
        {VondCoderType::custom_sub_agent, "custom_sub_agent", &vond_coder_custom_sub_agent_definition(), true},
    };
    for (const auto& c : cases) {
        const VondCoderTemplateSet* set = catalogue.coder(c.type);
        ASSERT_NE(set, nullptr) << c.name;
        const std::string prefix = std::string("prompt_template_vond_coder_") + c.name;
        EXPECT_EQ(set->base_prompt, util::get_string(prefix + "_base_prompt")) << c.name;
        EXPECT_EQ(set->user_input, model::split_user_templates(util::get_string(prefix + "_user_input"))) << c.name;
        for (const auto& part : set->user_input) EXPECT_EQ(part.find("\n---\n"), std::string::npos) << c.name;
        EXPECT_EQ(set->role_definition, c.role) << c.name;
        EXPECT_EQ(set->sub_agent_result.has_value(), c.result) << c.name;
        if (c.result) {
            EXPECT_EQ(*set->sub_agent_result, util::get_string(prefix + "_sub_agent_result")) << c.name;
        }
    }
    ASSERT_NE(catalogue.coder(VondCoderType::search_agent)->role_definition, nullptr);
    EXPECT_FALSE(catalogue.coder(VondCoderType::search_agent)->role_definition->description.empty());

    EXPECT_EQ(catalogue.snippets.size(), 28u);
    for (const char* name : {"command_generate_project_rules", "system_reminder_plan_mode_approved",
                             "context_code_mention_custom_rules_content", "toolcall_format_final_reminder_snippet"}) {
        const std::string want = util::get_string(std::string("prompt_template_vond_coder_misc_") + name);
        EXPECT_EQ(catalogue.snippet(name), std::optional<std::string_view>(want)) << name;
    }
    EXPECT_FALSE(catalogue.snippet("no_such_snippet"));
}

}  // namespace
}  // namespace corvo::prompt
