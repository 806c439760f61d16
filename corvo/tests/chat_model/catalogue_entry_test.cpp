// The flat model description made from one catalogue entry: where the entry comes from, the
// connection fields, the prompt set and the context windows.
#include "domain/model/model_config_builder.hpp"

#include <gtest/gtest.h>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvo::model {
namespace {

TEST(ModelSourceOfEntry, SourceWinsOverTheCustomFlag) {
    // A source of 2 or 3 is kept whatever the flag says, and an unknown one such as 7 becomes 1
    // even with the flag set. Without a source the flag decides: true gives 3, false or missing
    // gives 1. The entry is a preset exactly when the result is 1.
    struct Case {
        std::optional<std::int32_t> source;
        std::optional<bool> custom;
        std::int32_t expected_source;
        bool preset;
    };
    const std::vector<Case> cases = {
        {2, false, 2, false},  {3, std::nullopt, 3, false}, {7, true, 1, true},     {1, true, 1, true},
        {std::nullopt, std::nullopt, 1, true}, {std::nullopt, true, 3, false}, {std::nullopt, false, 1, true},
    };
    for (const auto& c : cases) {
        auto [source, preset] = model_source_of_entry(c.source, c.custom);
        EXPECT_EQ(source.value, c.expected_source) << c.source.value_or(-1) << " " << c.custom.value_or(false);
        EXPECT_EQ(preset, c.preset);
    }
}

// Has neither prompts nor a custom configuration, so a test adds just the part it checks.
ModelDetailInfo detail() {
    ModelDetailInfo d;
    d.model_name = "m1";
    d.provider = "openai";
    d.prompt_max_tokens = 1000;
    d.max_tokens = 200;
    d.tool_call_history_max_tokens = 300;
    d.max_turn = 12;
    return d;
}

ModelDisplayConfig display() {
    ModelDisplayConfig d;
    d.display_name = "Model One";
    d.multimodal = true;
    return d;
}

TEST(CustomModelFromCatalogueEntry, FieldsOfTheEntry) {
    // Both the detail and the display part are required; lacking either, no model is made.
    EXPECT_FALSE(custom_model_from_catalogue_entry("cfg", std::nullopt, display(), {}, {}, std::nullopt));
    EXPECT_FALSE(custom_model_from_catalogue_entry("cfg", detail(), std::nullopt, {}, {}, std::nullopt));

    ModelDetailInfo d = detail();
    // Name and version are joined by an underscore and the entries by a comma. An entry without a
    // version keeps its underscore, hence "sys_v2,user_".
    d.prompt_config_list = std::vector<ModelPromptConfig>{{"sys", std::nullopt, "v2"}, {"user", std::nullopt, std::nullopt}};
    d.custom_config = ModelCustomConfig{};
    d.custom_config->ak = "ak-1";
    d.custom_config->base_url = "https://x.invalid";
    d.custom_config->client_connect = true;
    auto m = custom_model_from_catalogue_entry("cfg", d, display(), ModelExtraConfig{}, std::nullopt, 2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->config_name, "cfg");
    EXPECT_EQ(m->model_name, "m1");
    EXPECT_EQ(m->display_model_name, "Model One");
    EXPECT_EQ(m->provider, "openai");
    EXPECT_EQ(m->config_source.value, 2);
    EXPECT_FALSE(m->is_preset);
    EXPECT_EQ(m->ak, "ak-1");
    EXPECT_EQ(m->base_url, "https://x.invalid");
    EXPECT_EQ(m->auth_type, 0u);
    EXPECT_FALSE(m->use_remote_service);
    EXPECT_EQ(m->prompt_set, "sys_v2,user_");
    EXPECT_EQ(m->toolcall_history_max_tokens, 300);
    EXPECT_EQ(m->max_turn, 12u);
    EXPECT_EQ(m->multimodal, true);
    EXPECT_TRUE(m->extra_config);
    EXPECT_FALSE(m->function_extra_config || m->persist_meta || m->raw_chat_function || m->session_token);
    ASSERT_TRUE(m->display_options);
    EXPECT_EQ(m->display_options->display_name, "Model One");

    // Served remotely without a custom configuration, or when the client does not connect itself.
    const std::vector<std::pair<std::optional<std::optional<bool>>, bool>> remote = {
        {std::nullopt, true},
        {std::optional<bool>(false), true},
        {std::optional<bool>(true), false},
        {std::optional<bool>(), false},
    };
    // The outer optional says whether there is a custom configuration, the inner one whether it
    // sets `client_connect`. Only an explicit false makes a configured model remote; leaving the
    // setting out does not.
    for (const auto& [client_connect, expected] : remote) {
        ModelDetailInfo r = detail();
        if (client_connect) {
            r.custom_config = ModelCustomConfig{};
            r.custom_config->client_connect = *client_connect;
        }
        auto made = custom_model_from_catalogue_entry("cfg", r, display(), {}, {}, std::nullopt);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->use_remote_service, expected);
        // Without a prompt list the prompt set is absent, not an empty text.
        EXPECT_FALSE(made->prompt_set);
    }
}

TEST(ContextWindowSizes, BudgetGrowingByTheStep) {
    struct Case {
        std::optional<std::int32_t> prompt, answer, limit, step;
        std::optional<std::vector<std::int32_t>> expected;
    };
    using V = std::vector<std::int32_t>;
    // The first size is prompt plus answer, 96000 + 32000 = 128000, and the step is added while
    // the sum stays within the limit, which itself counts: 192000, then 256000. A limit of 200000
    // stops after 192000, and one below the first size still leaves 128000. A step of 0 must end
    // after the first size instead of looping, and without an answer budget there is no list at
    // all.
    const std::vector<Case> cases = {
        {96000, 32000, 256000, 64000, V{128000, 192000, 256000}},
        {96000, 32000, 200000, 64000, V{128000, 192000}},
        {96000, 32000, 100000, 64000, V{128000}},
        {96000, 32000, 256000, 0, V{128000}},
        {96000, 32000, std::nullopt, 64000, V{128000}},
        {96000, std::nullopt, 256000, 64000, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ModelDetailInfo d;
        d.prompt_max_tokens = c.prompt;
        d.max_tokens = c.answer;
        d.large_prompt_max_tokens = c.limit;
        d.prompt_token_step_size = c.step;
        EXPECT_EQ(context_window_sizes_of_detail(d), c.expected)
            << c.prompt.value_or(-1) << "/" << c.limit.value_or(-1) << "/" << c.step.value_or(-1);
    }
}

}  // namespace
}  // namespace corvo::model
