// Agent kinds by wire name, environment switches, the DSL header, enabled entry names and the
// model names of back-end requests.
#include "corvo/base/env.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/plan/agent_server_switches.hpp"
#include "domain/plan/model_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace corvo {
namespace {

using agent_v3::AgentType;

// Each set of kinds the turn, the enricher, the tool lists and the memento decide by, over every kind.
TEST(AgentTypeTraits, EachSetHoldsTheKindsOfItsDecision) {
    const std::vector<std::string_view> runs_v3 = {"ui_builder", "vond_coder", "builder_v3", "builder_with_mcp_v3",
                                                   "chat_v3", "custom_v3", "vond_builder", "refactor_scoper",
                                                   "refactor_finder", "refactor_planner", "refactor_incrementer",
                                                   "code_reviewer", "code_review_summary"};
    // The enricher's set: the v3 agent's without the UI builder, with the DSL agent.
    std::vector<std::string_view> enriched(runs_v3.begin() + 1, runs_v3.end());
    enriched.push_back("dsl_agent");
    const std::vector<std::string_view> ui_family = {"ui_builder", "ui_builder_requirement",
                                                     "ui_builder_project_preparation", "ui_builder_coding"};
    std::vector<std::string_view> memento = ui_family;
    for (auto name : {"vond_builder", "vond_builder_search", "vond_builder_document", "vond_builder_project_preparation",
                      "vond_builder_web_development"})
        memento.push_back(name);
    auto has = [](const std::vector<std::string_view>& set, std::string_view name) {
        return std::find(set.begin(), set.end(), name) != set.end();
    };
    for (int code = 0; code <= 30; ++code) {
        const auto type = static_cast<AgentType>(code);
        const auto name = agent_v3::agent_type_as_str(type);
        const auto traits = agent_v3::agent_type_traits(type);
        EXPECT_EQ(traits.runs_v3_agent, has(runs_v3, name)) << name;
        EXPECT_EQ(traits.enriched_as_v3, has(enriched, name)) << name;
        EXPECT_EQ(traits.ui_builder_family, has(ui_family, name)) << name;
        EXPECT_EQ(traits.builder_memento, has(memento, name)) << name;
    }
}

TEST(AgentTypeNames, WireNamesBothWays) {
    EXPECT_EQ(agent_v3::agent_type_from_str("custom"), AgentType::custom);
    EXPECT_EQ(agent_v3::agent_type_from_str("chat_v3"), AgentType::chat_v3);
    EXPECT_EQ(static_cast<int>(*agent_v3::agent_type_from_str("dsl_agent")), 28);
    EXPECT_EQ(static_cast<int>(*agent_v3::agent_type_from_str("revavedu_update")), 30);
    for (std::string_view bad : {"Chat", " chat", "chat ", "", "unknown_agent"})
        EXPECT_EQ(agent_v3::agent_type_from_str(bad), std::nullopt) << '"' << bad << '"';
    for (int code = 0; code <= 30; ++code) {
        auto type = static_cast<AgentType>(code);
        EXPECT_EQ(agent_v3::agent_type_from_str(agent_v3::agent_type_as_str(type)), type) << code;
    }
}

TEST(EnvSwitch, OffWordsAndWhiteSpace) {
    struct Case {
        std::optional<std::string> text;
        bool on;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {"   ", false},
        {"0", false},
        {"F", false},
        {" False ", false},
        {"\tfalse\n", false},
        {"no", false},
        {"NO", false},
        {" off ", false},
        {"\xC2\xA0" "false" "\xE3\x80\x80", false},  // no-break space and ideographic space around
        {"\xC2\xA0", false},
        {"1", true},
        {"true", true},
        {"yes", true},
        {"00", true},
        {"disable", true},
        {"n", true},
        {"of", true},
        {"\xC2\xA0" "x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(base::env_switch_is_on(c.text), c.on) << c.text.value_or("<unset>");
}

TEST(DslHeader, ExactlyOneHeaderWhenSet) {
    http::HTTPClient settings(http::ClientContext{});
    auto dsl = plan::with_dsl_header(settings, true);
    ASSERT_TRUE(dsl.preset_headers);
    EXPECT_EQ(dsl.preset_headers->size(), 1u);
    EXPECT_EQ(dsl.preset_headers->get("x-ide-dsl"), "1");

    // A client built before with the header does not pass it on.
    EXPECT_FALSE(plan::with_dsl_header(dsl, false).preset_headers);
    http::HeaderMap other;
    other.insert("x-other", "v");
    settings.preset_headers = other;
    auto again = plan::with_dsl_header(settings, true);
    EXPECT_EQ(again.preset_headers->size(), 1u);
    EXPECT_FALSE(again.preset_headers->contains("x-other"));
}

TEST(ModelInfoNames, EnabledNamesOnce) {
    using plan::ModelInfoConfig;
    EXPECT_TRUE(plan::model_info_name_set(std::nullopt).empty());
    EXPECT_TRUE(plan::model_info_name_set(ModelInfoConfig{}).empty());
    EXPECT_TRUE(plan::model_info_name_set(ModelInfoConfig{{{{"a", "", true}, {"b", "", true}}}}).empty());
    auto names = plan::model_info_name_set(ModelInfoConfig{{{{"a", "x", false}, {"b", "", true}, {"a", "y", false},
                                                             {"c", "", false}}}});
    EXPECT_EQ(names, (std::set<std::string>{"a", "c"}));
}

TEST(RequestModelNames, PresetKeepsStoredNamesOthersUseLastPiece) {
    struct Case {
        bool preset;
        std::string config_name;
        std::string model_name;
        std::string want_config;
        std::string want_model;
    };
    const Case cases[] = {
        {false, "a//b//c", "stored", "c", "c"},
        {false, "plain", "stored", "plain", "plain"},
        {false, "a//b//", "stored", "", ""},
        {false, "//tail", "stored", "tail", "tail"},
        {false, "a///b", "stored", "/b", "/b"},
        {false, "", "stored", "", ""},
        {true, "a//b", "stored", "a//b", "stored"},
        {true, "a//b", "", "a//b", ""},
    };
    for (const auto& c : cases) {
        model::CustomModel m;
        m.is_preset = c.preset;
        m.config_name = c.config_name;
        m.model_name = c.model_name;
        EXPECT_EQ(plan::request_config_name(m), c.want_config) << c.config_name;
        EXPECT_EQ(plan::request_model_name(m), c.want_model) << c.config_name;
    }
}

}  // namespace
}  // namespace corvo
