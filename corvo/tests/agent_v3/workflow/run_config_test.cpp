// The run configuration of a v3 agent: the switch rule of its environment variables, the
// derivation for another model and for a sub-agent, and the finish input on resume.

#include "factory_fakes.hpp"

#include "domain/agent_v3/types/run_config.hpp"
#include "domain/agent_v3/workflow/agents.hpp"
#include "domain/model/prompt_lookup.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3 {
namespace {

using test::run;
using test::ScopedEnv;

// The model name is built from the configuration name: "parent" gives "parent-model", the value
// the sub-agent tests expect.
model::CustomModel make_model(std::string config, bool preset) {
    model::CustomModel m;
    m.config_name = std::move(config);
    // Reads the member, as the config parameter has already been moved from.
    m.model_name = m.config_name + "-model";
    m.is_preset = preset;
    return m;
}

// Sets the four flags alike, so a test can tell from one differing result that a flag was treated
// specially.
model::ConfigExtraConfig switches(bool all) {
    model::ConfigExtraConfig s;
    s.native_function_call = all;
    s.parallel_tool_calling = all;
    s.enable_invalid_json_hint = all;
    s.enable_force_explanation = all;
    return s;
}

struct Fixture {
    chat::AgentContext context;
    model::SharedModelManager manager;

    // Stores a flag record for the builder function. exact is part of the key, so the exact and
    // the inexact record of one configuration are separate entries.
    void put(const std::string& config, bool exact, model::ConfigExtraConfig record) {
        auto locked = manager.try_write();
        // Guards the dereference below. A failed ASSERT returns from put only; the calling test
        // goes on without the record.
        ASSERT_TRUE(locked);
        (*locked)->maps.model_flags[model::model_config_key(context, model::RawChatFunction::builder, config, exact)] =
            std::move(record);
    }

    // Fills the fields with values that differ from one another and are easy to recognise, so a
    // derivation that drops or swaps one is noticed.
    V2RunTaskConfig base() const {
        V2RunTaskConfig c;
        c.task_id = "task-1";
        c.gen_task_context.agent_context = context;
        c.gen_task_context.model_info = make_model("parent", true);
        c.agent_type = AgentType::ui_builder;
        c.max_turns = 7;
        c.skip_render_user_prompt = true;
        c.parent_agent_type = AgentType::chat_v3;
        // The key is matched against the id of the sub-agent, not against a model name.
        c.sub_agent_model_infos = std::map<std::string, model::CustomModel>{{"other", make_model("other", true)}};
        return c;
    }
};

TEST(RunSwitch, OffOnlyForUnsetEmptyZeroFAndFalse) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // Letter case does not matter, as F and FALSE are off. Nothing is trimmed, so " false" with
    // its leading space is on, and so are "no" and "off", because they are not among the listed
    // words.
    const Case cases[] = {{std::nullopt, false}, {"", false},   {"0", false},  {"f", false},  {"F", false},
                          {"false", false},      {"FALSE", false}, {"no", true}, {"off", true}, {"yes", true},
                          {"1", true},           {" false", true}};
    for (const auto& c : cases) EXPECT_EQ(run_switch_is_on(c.value), c.on) << c.value.value_or("<unset>");
}

TEST(WithModelInfo, EnvironmentForcesOnlyWithAnOnValue) {
    Fixture f;
    // The stored record has each flag off, so a true result below can only come from the
    // environment.
    f.put("cfg", false, switches(false));
    const auto model = make_model("cfg", false);
    {
        // Set but off: an off value does not force the switch, and the record decides.
        ScopedEnv env("VEMO_FORCE_PARALLEL_TOOL_CALLING", "FALSE");
        auto c = run(with_model_info(f.base(), model, f.manager));
        EXPECT_FALSE(c.enable_parallel_tool_calling);
    }
    {
        // "no" counts as on under the switch rule, so it forces parallel calling although it reads
        // like a refusal.
        ScopedEnv env("VEMO_FORCE_PARALLEL_TOOL_CALLING", "no");
        ScopedEnv native("VEMO_FORCE_NATIVE_FUNCTION_CALL", "yes");
        auto c = run(with_model_info(f.base(), model, f.manager));
        EXPECT_TRUE(c.enable_parallel_tool_calling);
        EXPECT_TRUE(c.enable_native_function_call);
        EXPECT_FALSE(c.is_enable_invalid_json_hint);  // no environment override
    }
}

TEST(WithModelInfo, PlaceholderRecordServesCustomModelsButNotForceExplanation) {
    Fixture f;
    // The only record stored at first; a model named "mine" has none of its own and must fall back
    // to this one.
    f.put(std::string(model::placeholder_config_name), false, switches(true));
    // Unset, so that the true results below come from the placeholder record and not from a forced
    // switch.
    ScopedEnv a("VEMO_FORCE_PARALLEL_TOOL_CALLING", std::nullopt);
    ScopedEnv b("VEMO_FORCE_NATIVE_FUNCTION_CALL", std::nullopt);

    auto custom = run(with_model_info(f.base(), make_model("mine", false), f.manager));
    EXPECT_TRUE(custom.enable_native_function_call);
    EXPECT_TRUE(custom.enable_parallel_tool_calling);
    EXPECT_TRUE(custom.is_enable_invalid_json_hint);
    // The record holds true for this flag as well, yet the fallback does not pass it on.
    EXPECT_FALSE(custom.enable_force_explanation);

    // Same name and same records, only is_preset differs: a preset model does not use the
    // placeholder and all four switches stay off.
    auto preset = run(with_model_info(f.base(), make_model("mine", true), f.manager));
    EXPECT_FALSE(preset.enable_native_function_call);
    EXPECT_FALSE(preset.enable_parallel_tool_calling);
    EXPECT_FALSE(preset.is_enable_invalid_json_hint);
    EXPECT_FALSE(preset.enable_force_explanation);

    // The counterpart: a record under the model's own name does turn on the forced explanation, so
    // the flag is held back for the placeholder only.
    f.put("own", true, switches(true));
    auto own = run(with_model_info(f.base(), make_model("own", true), f.manager));
    EXPECT_TRUE(own.enable_force_explanation);
    EXPECT_TRUE(own.enable_native_function_call);
}

TEST(WithModelInfo, ExtraConfigFeedsUserSwitchesAndToolListAndOtherFieldsAreKept) {
    Fixture f;
    // Unset, so the two user switches are decided by extra_config alone.
    ScopedEnv a("VEMO_ENABLE_USER_MESSAGE_SIMPLIFY", std::nullopt);
    ScopedEnv b("VEMO_ENABLE_USE_SESSION_CONTEXT", std::nullopt);
    // Without extra_config both switches are off, and the tool list is absent rather than empty.
    auto bare = run(with_model_info(f.base(), make_model("m", true), f.manager));
    EXPECT_FALSE(bare.user_message_simplify);
    EXPECT_FALSE(bare.use_session_context);
    EXPECT_FALSE(bare.custom_tool_list);

    auto model = make_model("m", true);
    model.extra_config.emplace();
    model.extra_config->v2_user_message_simplify = true;
    model.extra_config->v2_use_session_context = true;
    model.extra_config->v3_custom_tool_list = std::vector<std::string>{"Read", "Grep"};
    auto c = run(with_model_info(f.base(), model, f.manager));
    EXPECT_TRUE(c.user_message_simplify);
    EXPECT_TRUE(c.use_session_context);
    EXPECT_EQ(c.custom_tool_list, (std::vector<std::string>{"Read", "Grep"}));
    // From here on the model is the new one, while task id, turn limit, parent type and sub-agent
    // models must still be those of base().
    EXPECT_EQ(c.gen_task_context.model_info.config_name, "m");
    EXPECT_EQ(c.task_id, "task-1");
    EXPECT_EQ(c.max_turns, 7u);
    EXPECT_TRUE(c.skip_render_user_prompt);
    EXPECT_EQ(c.parent_agent_type, AgentType::chat_v3);
    ASSERT_TRUE(c.sub_agent_model_infos);
    EXPECT_TRUE(c.sub_agent_model_infos->contains("other"));
}

// A configuration that names a model configuration for its sub-agent and counts the asks.
class NamingConfig final : public workflow::BuiltinConfigBase {
public:
    NamingConfig(workflow::BuiltinAgentConfig c, std::optional<std::string> name, std::optional<model::CustomModel> own)
        : BuiltinConfigBase(std::move(c)), name_(std::move(name)), own_(std::move(own)) {}
    std::type_index type_id() const override { return typeid(NamingConfig); }
    std::optional<std::string> model_config_name(const model::CustomModel&) const override {
        // The counter is mutable because the override is const. It lets a test prove that the
        // question was never put.
        ++asked;
        return name_;
    }
    // Supplies the agent's own model, or nullopt when it has none; the tests use it as the step
    // after an unknown configuration name.
    boost::asio::awaitable<std::optional<model::CustomModel>> model_config_override(model::CustomModel) const override {
        co_return own_;
    }
    boost::asio::awaitable<workflow::Created<std::shared_ptr<framework::tool::ToolBox>>> create_toolbox(
        V2RunTaskConfig, std::shared_ptr<const workflow::AgentEnvironment>,
        std::vector<std::shared_ptr<workflow::CreatedAgent>>) const override {
        co_return std::make_shared<framework::tool::ToolBox>();
    }
    mutable int asked = 0;

private:
    std::optional<std::string> name_;
    std::optional<model::CustomModel> own_;
};

// id decides whether the task's model entries match; name and own feed the later steps of the
// choice.
std::shared_ptr<NamingConfig> naming(std::string id, std::optional<std::string> name,
                                     std::optional<model::CustomModel> own = std::nullopt) {
    workflow::BuiltinAgentConfig c;
    c.agent.agent_id = std::move(id);
    c.agent.type = AgentType::ui_builder_coding;
    return std::make_shared<NamingConfig>(std::move(c), std::move(name), std::move(own));
}

TEST(ForSubAgent, TaskEntryForTheAgentWinsWithoutAskingItsConfiguration) {
    Fixture f;
    // "other" has an entry in base(), so the name "named" must never be asked for.
    auto config = naming("other", "named");
    auto c = run(for_sub_agent(f.base(), config, f.manager));
    EXPECT_EQ(c.gen_task_context.model_info.config_name, "other");
    EXPECT_EQ(config->asked, 0);
    EXPECT_EQ(c.agent_type, AgentType::ui_builder_coding);
    // The parent is the configuration derived from, ui_builder; the chat_v3 that base() itself
    // carries as its parent is replaced.
    EXPECT_EQ(c.parent_agent_type, AgentType::ui_builder);
    EXPECT_EQ(c.parent_model_name, "parent-model");
}

TEST(ForSubAgent, UnknownConfigurationFallsToOwnModelThenToTheParents) {
    Fixture f;
    // No entry matches "coder" and the manager holds no configuration called "nowhere", so the
    // choice moves on to the agent's own model.
    auto own = run(for_sub_agent(f.base(), naming("coder", "nowhere", make_model("own", true)), f.manager));
    EXPECT_EQ(own.gen_task_context.model_info.config_name, "own");
    // The parent's model name is recorded even though the sub-agent runs on another model.
    EXPECT_EQ(own.parent_model_name, "parent-model");
    // Without an own model the last step is left, the parent's model.
    auto parent = run(for_sub_agent(f.base(), naming("coder", "nowhere"), f.manager));
    EXPECT_EQ(parent.gen_task_context.model_info.config_name, "parent");
}

TEST(FinishOnResume, AbsentInputFinishesByResume) {
    // No input at all is replaced by a default summary, so the finish still has an object to work
    // with.
    auto input = finish_input_on_resume(std::nullopt);
    ASSERT_TRUE(input);
    EXPECT_EQ(*input, (boost::json::object{{"summary", "finish by resume"}}));
    // An input that is present but is a plain string yields nothing; the default stands in for
    // absence only.
    EXPECT_FALSE(finish_input_on_resume(boost::json::value("x")));
}

}  // namespace
}  // namespace corvo::agent_v3
