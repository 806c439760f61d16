// The model of a chat turn: variants by scene, max mode, the template of user-configured models,
// the fallbacks when the catalogue lacks a model, the builder agents' defaults, inline chat, and
// auto mode merging the back end's pick before the lookups.
#include "domain/chat/chat_model_choice.hpp"

#include "domain/model/auto_mode_catalogue.hpp"

#include "corvo/base/runtime.hpp"
#include "telemetry_bridge/log_capture.hpp"
#include "telemetry_events/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat {
namespace {

namespace asio = boost::asio;
using agent_v3::AgentType;
using model::AgentScene;
using model::CustomModel;
using model::SmartSelectionStrategy;

// Runs a coroutine on the shared task runtime and blocks the test thread until it ends. get()
// rethrows an exception the coroutine threw, so a throw fails the test instead of being lost.
template <class T>
T run_for_choice(asio::awaitable<T> work) {
    return asio::co_spawn(base::task_runtime().executor(), std::move(work), asio::use_future).get();
}

// The maps come by value so that the coroutine frame owns them, while the manager is only
// referenced and must outlive the call. The write guard is held until the coroutine ends, so a
// reader that takes its guard afterwards sees the whole merge.
asio::awaitable<void> merge_into(model::SharedModelManager& manager, model::ModelMaps maps) {
    auto guard = co_await manager.write();
    guard->merge(std::move(maps));
}

using telemetry_test::SentEvent;
using PickResult = std::expected<model::AutoModelSelectionResponse, common::HandlerError>;

// Wraps the real catalogue; can be told to fail its parse.
class CountingCatalogue final : public model::AutoModeCatalogue {
public:
    explicit CountingCatalogue(model::SharedModelManager* manager) : real_(manager) {}
    // While set, parse_pick answers with this text and does not reach the real catalogue.
    std::optional<std::string> parse_error;
    // Counts the merges that were started, whatever their outcome. Zero after a failed choice
    // shows that the failure came before the merge.
    int merges = 0;

    // Stubbed with no configuration, since the real catalogue is used here only for parsing and
    // merging a pick.
    asio::awaitable<std::optional<model::CurrentConfigInfo>> current_config_info(AgentContext,
                                                                                 model::RawChatFunction) override {
        co_return std::nullopt;
    }
    CustomModel build_model_info(const AgentContext&, const model::ModelConfigInfo&,
                                 const std::optional<model::ModelConfigMeta>&) override {
        return {};
    }
    // The scripted error is checked first, so the pick is dropped unparsed. Otherwise the real
    // parse runs and its result, good or bad, is passed on unchanged.
    std::expected<std::unique_ptr<ParsedPick>, std::string> parse_pick(const AgentContext& context,
                                                                       model::RawChatFunction function,
                                                                       model::AutoModelSelectionResponse pick) override {
        if (parse_error) return std::unexpected(*parse_error);
        return real_.parse_pick(context, function, std::move(pick));
    }
    // The body of an awaitable starts only when it is awaited, so the counter moves when the merge
    // really runs and not when the call is made. The inner awaitable is move-only, hence the
    // std::move before co_await.
    asio::awaitable<std::expected<void, std::string>> merge_pick(std::unique_ptr<ParsedPick> pick) override {
        ++merges;
        auto merge = real_.merge_pick(std::move(pick));
        co_return co_await std::move(merge);
    }

private:
    // Works on the manager handed to the constructor. The fixture passes its own, so a merged pick
    // lands where resolve_chat_model looks models up.
    model::ModelManagerAutoCatalogue real_;
};

// Gives each test an empty catalogue, scripted answers for the dynamic configuration and the auto
// pick, and records of how those two were used. Tests fill the catalogue with add(), set config or
// pick, and then call choose().
class ChatModelChoiceTest : public telemetry_test::CapturingTest {
protected:
    void SetUp() override {
        // The base class sets up first, because the tests read the events it captures through
        // sent().
        CapturingTest::SetUp();
        context.user_info.user_id = "u";
        context.user_info.region = "sg";
        context.connect_session_id = "conn";
        sources.manager = &manager;
        sources.catalogue = catalogue;
        // The lambda is a coroutine that reaches the fixture through its captured this, so the
        // closure stored in sources has to stay alive while the coroutine runs. It reads config
        // when it runs, which lets a test change the answer after SetUp.
        sources.dynamic_config = [this](const AgentContext&) -> asio::awaitable<dynamic_config::FetchResult> {
            ++config_reads;
            co_return config;
        };
        // Keeps the arguments for later checks and returns a copy of pick, so the same scripted
        // answer serves repeated calls until a test replaces it.
        sources.auto_pick = [this](const AgentContext&, AgentType type, std::string chat_session_id,
                                   std::string user_message_id, bool multimodal) -> asio::awaitable<PickResult> {
            picks.push_back({type, chat_session_id, user_message_id, multimodal});
            co_return pick;
        };
    }

    // A configuration of the catalogue with its variants; each variant's detail names it.
    void add(AgentScene scene, const std::string& config, std::vector<std::string> variants, bool preset,
             model::ModelDisplayConfig display = {}, std::optional<std::int32_t> prompt_max_tokens = 4000) {
        // Each call builds its own maps and merges them, so several calls in a test add up:
        // entries from an earlier call stay available beside the new ones.
        model::ModelMaps maps = model::new_model_maps();
        // One key serves both the variant list and the display settings, so scene, configuration
        // name and preset flag must all match for a lookup to find either.
        auto key = model::model_config_key(context, scene, config, preset);
        maps.config_models[key] = variants;
        maps.config_entries[key] = display;
        for (const auto& v : variants) {
            // The variants differ only in their name. A test can therefore tell which one was
            // chosen by model_name, and tell catalogue values from the caller's by the provider.
            model::ModelDetailInfo d;
            d.model_name = v;
            d.prompt_max_tokens = prompt_max_tokens;
            d.max_tokens = 1000;
            d.provider = "catalogue-provider";
            // The detail of a variant has a key of its own that includes the variant name as well
            // as the configuration name.
            maps.prompt_configs[model::model_prompt_config_key(context, scene, config, v, preset)] = d;
        }
        run_for_choice(merge_into(manager, std::move(maps)));
    }

    // The model name matches no catalogue entry, so finding "requested-name" in a result shows
    // that it came from the request.
    CustomModel preset(std::string config) {
        CustomModel m;
        m.config_name = std::move(config);
        m.model_name = "requested-name";
        m.is_preset = true;
        m.use_remote_service = true;
        return m;
    }

    // The provider, key and address differ from what add() stores, so a result shows field by
    // field whether the user's value or the template's survived.
    CustomModel user_model(std::string config) {
        CustomModel m;
        m.config_name = std::move(config);
        m.model_name = "user-model";
        m.is_preset = false;
        m.config_source = model::ConfigSource{3};
        m.provider = "openai";
        m.ak = "user-ak";
        m.base_url = "https://example.invalid/v1";
        m.use_remote_service = false;
        return m;
    }

    // Builds the request and waits for the answer. Without a strategy the selection stays unset,
    // which is a different case from manual. The two ids are fixed so that the auto pick test can
    // check that they are passed through.
    std::expected<CustomModel, model::AutoModelSelectionError> choose(AgentType type, CustomModel requested,
                                                                       std::optional<SmartSelectionStrategy> strategy = {},
                                                                       std::optional<std::int32_t> window = {}) {
        ChatModelRequest request;
        request.agent_type = type;
        request.requested = std::move(requested);
        if (strategy) request.selection = model::ModelSmartSelection{*strategy, {}, {}};
        request.context_window_size = window;
        request.chat_session_id = "chat-1";
        request.user_message_id = "msg-1";
        return run_for_choice(resolve_chat_model(sources, context, std::move(request)));
    }

    // Keeps only the model fallback events, in the order sent() lists them, so back() is the
    // latest one.
    std::vector<SentEvent> fallbacks() {
        std::vector<SentEvent> out;
        for (auto& e : sent())
            if (e.name() == "kesto_corvo_model_fallback") out.push_back(e);
        return out;
    }

    struct PickCall {
        AgentType type;
        std::string chat_session_id;
        std::string user_message_id;
        bool multimodal;
    };

    AgentContext context;
    model::SharedModelManager manager;
    // Takes the address of manager, which is declared above it and so is constructed earlier and
    // destroyed later. Keep this order when adding members.
    std::shared_ptr<CountingCatalogue> catalogue = std::make_shared<CountingCatalogue>(&manager);
    ChatModelSources sources;
    // By default the read succeeds but holds no configured model name.
    dynamic_config::FetchResult config = dynamic_config::DynamicConfigData{};
    int config_reads = 0;
    // An error by default, so a test that reaches the auto pick without scripting one fails
    // visibly.
    PickResult pick = std::unexpected(common::HandlerError{5001, "no pick scripted"});
    std::vector<PickCall> picks;
};

TEST(SceneOfAgentType, TableAndNames) {
    // Several agent types share a scene: custom, reader and dsl_agent all map to builder. The
    // names can mislead, as vond_builder_project_preparation also maps to builder while
    // vond_builder_dev maps to vond_builder.
    const std::vector<std::pair<AgentType, AgentScene>> cases = {
        {AgentType::custom, AgentScene::builder},
        {AgentType::chat, AgentScene::chat},
        {AgentType::reader, AgentScene::builder},
        {AgentType::ui_builder_requirement, AgentScene::ui_builder_v2},
        {AgentType::search, AgentScene::vond_coder},
        {AgentType::custom_v3, AgentScene::builder_v3},
        {AgentType::chat_v3, AgentScene::chat_v3},
        {AgentType::vond_builder_project_preparation, AgentScene::builder},
        {AgentType::vond_builder_dev, AgentScene::vond_builder},
        {AgentType::refactor_incrementer, AgentScene::refactor},
        {AgentType::code_reviewer, AgentScene::code_reviewer},
        {AgentType::dsl_agent, AgentScene::builder},
        {AgentType::code_review_summary, AgentScene::code_review_summary},
        {AgentType::revavedu_update, AgentScene::builder},
    };
    for (auto [type, scene] : cases) EXPECT_EQ(scene_of_agent_type(type), scene) << agent_v3::agent_type_as_str(type);
    // Display names do not simply follow the enumerator names. They also appear in the fallback
    // log line, so changing one changes that text.
    EXPECT_EQ(agent_type_display_name(AgentType::ui_builder_requirement), "UIBuilderDocument");
    EXPECT_EQ(agent_type_display_name(AgentType::ui_builder_dev), "UIDevBuilder");
    EXPECT_EQ(agent_type_display_name(AgentType::search), "VondCoderSearch");
    EXPECT_EQ(agent_type_display_name(AgentType::dsl_agent), "DSLAgent");
    EXPECT_EQ(agent_type_display_name(AgentType::revavedu_update), "RevaveduUpdate");
}

TEST_F(ChatModelChoiceTest, PresetTakesTheVariantOfItsScene) {
    // The order of the variants must not decide: chat takes "m1__v2" although it is listed last,
    // and chat_v3 takes "m1__dev" although "m1__v2" comes first.
    add(AgentScene::chat, "m1", {"m1", "m1__max", "m1__v2"}, true);
    add(AgentScene::chat_v3, "m1", {"m1__v2", "m1__dev"}, true);

    auto chat = choose(AgentType::chat, preset("m1"));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->model_name, "m1__v2");
    EXPECT_EQ(chat->provider, "catalogue-provider");
    ASSERT_TRUE(chat->raw_chat_function);
    EXPECT_EQ(chat->raw_chat_function->value, AgentScene::chat);
    // The request had neither a strategy nor stored meta, so none is made up for the result.
    EXPECT_FALSE(chat->persist_meta);

    auto v3 = choose(AgentType::chat_v3, preset("m1"));
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->model_name, "m1__dev");
    EXPECT_EQ(v3->raw_chat_function->value, AgentScene::chat_v3);
    EXPECT_TRUE(fallbacks().empty());
}

TEST_F(ChatModelChoiceTest, MaxSelectionTakesTheMaxVariantWhenTheDisplaySettingsAllowIt) {
    model::ModelDisplayConfig dollar_max;
    // Only m1 gets the setting. m2 also lists a "__max" variant, so the two differ just in whether
    // their display settings allow it.
    dollar_max.is_dollar_max = true;
    add(AgentScene::chat, "m1", {"m1__v2", "m1__max"}, true, dollar_max);
    add(AgentScene::chat, "m2", {"m2__v2", "m2__max"}, true);

    auto max = choose(AgentType::chat, preset("m1"), SmartSelectionStrategy::max);
    ASSERT_TRUE(max);
    EXPECT_EQ(max->model_name, "m1__max");
    ASSERT_TRUE(max->persist_meta && max->persist_meta->smart_selection);
    EXPECT_EQ(max->persist_meta->smart_selection->strategy, SmartSelectionStrategy::max);

    // Asking for max where it is not allowed is no error: the choice drops to the scene's normal
    // variant, "m2__v2".
    auto not_allowed = choose(AgentType::chat, preset("m2"), SmartSelectionStrategy::max);
    ASSERT_TRUE(not_allowed);
    EXPECT_EQ(not_allowed->model_name, "m2__v2");

    // Permission alone does not select the max variant. With a manual strategy the same m1 yields
    // "m1__v2", and the strategy is still recorded in the result.
    auto manual = choose(AgentType::chat, preset("m1"), SmartSelectionStrategy::manual);
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->model_name, "m1__v2");
    EXPECT_EQ(manual->persist_meta->smart_selection->strategy, SmartSelectionStrategy::manual);
}

TEST_F(ChatModelChoiceTest, MaxModeOfAUserModelReadsThePlaceholderSettings) {
    model::ModelDisplayConfig max_mode;
    max_mode.max_mode = true;
    add(AgentScene::chat, "custom_model_placeholder", {"custom_model_placeholder__v2"}, false, max_mode);
    // The captures live in a temporary closure. That works because run_for_choice blocks inside
    // the same full expression, so the closure outlives the coroutine.
    run_for_choice([&]() -> asio::awaitable<void> {
        auto guard = co_await manager.read();
        // "mine" is not in the catalogue, so a user model takes its answer from the placeholder.
        // The same name as a preset does not, and the builder scene has no placeholder entry, so
        // both of those give false.
        EXPECT_TRUE(model_supports_max_mode(*guard, context, AgentScene::chat, "mine", false));
        EXPECT_FALSE(model_supports_max_mode(*guard, context, AgentScene::chat, "mine", true));
        EXPECT_FALSE(model_supports_max_mode(*guard, context, AgentScene::builder, "mine", false));
    }());
}

TEST_F(ChatModelChoiceTest, PresetMissingFromTheCatalogueFallsBackByAgentType) {
    struct Case {
        AgentType type;
        std::optional<std::string> display;
        std::string expected;
        std::string base;
    };
    // The catalogue is empty here. The result is a base name plus the scene's suffix: "gone" gives
    // "gone__v2" for chat and "gone__dev" for builder_v3. refactor_finder takes its base from the
    // display name, or from the requested model name when there is none, instead of the
    // configuration name.
    const std::vector<Case> cases = {
        {AgentType::chat, std::nullopt, "gone__v2", "gone"},
        {AgentType::builder_v3, std::nullopt, "gone__dev", "gone"},
        {AgentType::code_reviewer, std::nullopt, "gone__dev", "gone"},
        {AgentType::refactor_finder, "Shown", "Shown__dev", "Shown"},
        {AgentType::refactor_finder, std::nullopt, "requested-name__dev", "requested-name"},
        {AgentType::dsl_agent, std::nullopt, "gone__v2", "gone"},
    };
    for (const auto& c : cases) {
        bridge_test::LogCapture log;
        CustomModel requested = preset("gone");
        requested.display_model_name = c.display;
        auto chosen = choose(c.type, requested);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->model_name, c.expected) << agent_v3::agent_type_as_str(c.type);
        // Only the model name is rebuilt. The configuration name stays as requested, even when the
        // base came from elsewhere.
        EXPECT_EQ(chosen->config_name, "gone");
        EXPECT_EQ(chosen->raw_chat_function->value, scene_of_agent_type(c.type));
        EXPECT_TRUE(log.contains("model fallback, at: " + std::string(agent_type_display_name(c.type)) +
                                 ", config_name: gone"))
            << log.joined();
        auto events = fallbacks();
        ASSERT_FALSE(events.empty());
        const auto& payload = events.back().categories();
        // The event's config_name carries the base that was used, "Shown" in the refactor_finder
        // row, while the log line above names the requested "gone".
        EXPECT_EQ(payload.at("config_name").as_string(), c.base);
        EXPECT_EQ(payload.at("original_model_name").as_string(), "requested-name");
        EXPECT_EQ(payload.at("real_model_name").as_string(), c.expected);
    }
    // These agent types fall back without reading the dynamic configuration; the builder agents in
    // the next test do depend on it.
    EXPECT_EQ(config_reads, 0);
}

TEST_F(ChatModelChoiceTest, BuilderAgentsFallBackToTheirDefaultModel) {
    struct Case {
        AgentType type;
        std::string region;
        std::optional<std::string> configured;
        bool read_fails;
        std::string config_name;
        std::string model_name;
        std::string warning;
    };
    // The default depends on agent type and region: vond_coder gets Mirabu_1_6 in "cn" and gpt-5
    // in "sg". The region is compared with case, so "CN" gets gpt-5 too. For kimi-k2-0905 the
    // model name is "kimi-k2__max", not the configuration name plus a suffix. A configured
    // "named-cfg" is used for both names with no suffix.
    const std::vector<Case> cases = {
        {AgentType::vond_coder, "cn", std::nullopt, false, "Mirabu_1_6", "Mirabu_1_6__max",
         "No custom model configured, using default model: Mirabu_1_6"},
        {AgentType::vond_coder, "sg", std::nullopt, false, "gpt-5", "gpt-5__max",
         "No custom model configured, using default model: gpt-5"},
        {AgentType::vond_coder, "CN", std::nullopt, false, "gpt-5", "gpt-5__max", ""},
        {AgentType::vond_builder, "cn", std::nullopt, false, "kimi-k2-0905", "kimi-k2__max", ""},
        {AgentType::ui_builder, "sg", std::nullopt, true, "kimi-k2-0905", "kimi-k2__max",
         "Failed to get custom model: rpc failed: down, fallback to default model: kimi-k2-0905"},
        {AgentType::vond_coder, "cn", "named-cfg", false, "named-cfg", "named-cfg", ""},
        {AgentType::vond_builder, "sg", "", false, "", "", ""},
    };
    for (const auto& c : cases) {
        context.user_info.region = c.region;
        if (c.read_fails) {
            // A failed read does not fail the choice: the default model is used and the error text
            // appears in the warning.
            config = std::unexpected(ide_command::IdeCommandInvokeError::rpc("down"));
        } else {
            dynamic_config::DynamicConfigData d;
            d.kesto_app.vond_builder_config_name = c.configured;
            config = d;
        }
        bridge_test::LogCapture log;
        CustomModel requested = preset("gone");
        requested.persist_meta = model::PersistCustomModelMeta{};
        auto chosen = choose(c.type, requested, SmartSelectionStrategy::manual);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->config_name, c.config_name) << agent_v3::agent_type_as_str(c.type) << " " << c.region;
        EXPECT_EQ(chosen->model_name, c.model_name);
        // The catalogue is empty in this test, so these limits come from the built-in default
        // model, not from a catalogue entry.
        EXPECT_EQ(chosen->max_tokens, 1000);
        EXPECT_EQ(chosen->max_turn, 35u);
        EXPECT_EQ(chosen->raw_chat_function->value, scene_of_agent_type(c.type));
        // The request brought meta without a selection, so the selection found here was filled in
        // from the requested strategy.
        ASSERT_TRUE(chosen->persist_meta && chosen->persist_meta->smart_selection);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.contains(c.warning)) << log.joined();
        }
    }
    // Replacing a missing model with a builder default sends no fallback event, unlike the suffix
    // fallback of the other agent types.
    EXPECT_TRUE(fallbacks().empty());
}

TEST_F(ChatModelChoiceTest, UserModelKeepsItsConnectionOnTheCatalogueTemplate) {
    // The budgets 8000 and 0 tell the two templates apart, and the 0 also exercises the minimum
    // for the placeholder.
    add(AgentScene::chat, "mine", {"mine__v2"}, false, model::ModelDisplayConfig{}, 8000);
    add(AgentScene::chat, "custom_model_placeholder", {"custom_model_placeholder__v2"}, false,
        model::ModelDisplayConfig{}, 0);

    // Its own template: names and tuning from the template, connection from the user.
    auto own = choose(AgentType::chat, user_model("mine"));
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->is_preset);
    EXPECT_EQ(own->config_name, "mine");
    // With a template of its own the user's "user-model" is replaced by the catalogue's variant
    // name; under the placeholder below it is kept.
    EXPECT_EQ(own->model_name, "mine__v2");
    EXPECT_EQ(own->prompt_max_tokens, 8000);
    EXPECT_EQ(own->max_tokens, 1000);
    // The template says "catalogue-provider". Connection fields must stay the user's, or the
    // request would go to another provider with the user's key.
    EXPECT_EQ(own->provider, "openai");
    EXPECT_EQ(own->ak, "user-ak");
    EXPECT_EQ(own->base_url, "https://example.invalid/v1");
    EXPECT_FALSE(own->use_remote_service);
    EXPECT_EQ(own->config_source.value, 3);

    // The placeholder: the user's names survive, a budget below 1 becomes 30000.
    auto other = choose(AgentType::chat, user_model("unlisted"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->is_preset);
    EXPECT_EQ(other->config_name, "unlisted");
    EXPECT_EQ(other->model_name, "user-model");
    EXPECT_EQ(other->prompt_max_tokens, 30000);
    EXPECT_EQ(other->ak, "user-ak");
    EXPECT_EQ(other->provider, "openai");

    // No template at all in this scene: the requested model itself, finished for the scene.
    auto bare = choose(AgentType::chat_v3, user_model("unlisted"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->model_name, "user-model");
    // The replacement by 30000 belongs to the template path. Without a template an absent budget
    // stays absent.
    EXPECT_EQ(bare->prompt_max_tokens, std::nullopt);
    EXPECT_EQ(bare->raw_chat_function->value, AgentScene::chat_v3);
    // A user model with no template is a normal case and sends no fallback event, whereas a
    // missing preset does.
    EXPECT_TRUE(fallbacks().empty());
}

TEST_F(ChatModelChoiceTest, InlineChatTakesTheDefaultOfItsSceneAsItIs) {
    CustomModel requested = preset("asked");
    requested.persist_meta = model::PersistCustomModelMeta{model::ModelSmartSelection{SmartSelectionStrategy::max, {}, {}}};

    // The inline scene has no default yet, so the requested model comes back under its own names.
    auto bare = choose(AgentType::inline_chat, requested, std::nullopt, 128000);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->config_name, "asked");
    EXPECT_EQ(bare->model_name, "requested-name");

    model::ModelMaps maps = model::new_model_maps();
    // Inline chat finds its configuration through the default usage of the scene, not through the
    // requested name. add() does not fill this map, so it is merged separately.
    maps.usage_configs[model::model_usage_key(context, AgentScene::inline_chat, model::ModelUsage::default_, true)] = {
        "inline-cfg"};
    run_for_choice(merge_into(manager, std::move(maps)));
    add(AgentScene::inline_chat, "inline-cfg", {"inline-model__max"}, true);

    auto chosen = choose(AgentType::inline_chat, requested, std::nullopt, 5000);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->config_name, "inline-cfg");
    EXPECT_EQ(chosen->model_name, "inline-model__max");
    // The strategy comes from the meta stored on the requested model, since the request itself has
    // no selection.
    ASSERT_TRUE(chosen->persist_meta && chosen->persist_meta->smart_selection);
    EXPECT_EQ(chosen->persist_meta->smart_selection->strategy, SmartSelectionStrategy::max);
    // Unlike the other agent types, inline chat leaves the scene unset on the model.
    EXPECT_FALSE(chosen->raw_chat_function);
    // The requested window of 5000 has no effect; the budget is still the 4000 from add().
    EXPECT_EQ(chosen->prompt_max_tokens, 4000);
    EXPECT_TRUE(picks.empty());
}

TEST_F(ChatModelChoiceTest, ListedWindowSizeOfAMaxModelSetsThePromptBudget) {
    model::ModelDisplayConfig max_mode;
    max_mode.max_mode = true;
    // Built by hand because add() cannot set the large budget or the step size. Only "big__max"
    // gets a detail, as both calls below ask for max.
    model::ModelMaps maps = model::new_model_maps();
    auto key = model::model_config_key(context, AgentScene::chat, "big", true);
    maps.config_models[key] = {"big__v2", "big__max"};
    maps.config_entries[key] = max_mode;
    model::ModelDetailInfo d;
    d.model_name = "big__max";
    d.prompt_max_tokens = 96000;
    d.max_tokens = 32000;
    d.large_prompt_max_tokens = 200000;
    d.prompt_token_step_size = 64000;
    maps.prompt_configs[model::model_prompt_config_key(context, AgentScene::chat, "big", "big__max", true)] = d;
    run_for_choice(merge_into(manager, std::move(maps)));

    auto listed = choose(AgentType::chat, preset("big"), SmartSelectionStrategy::max, 192000);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->model_name, "big__max");
    ASSERT_TRUE(listed->context_window_sizes);
    // 128000 equals the budget of 96000 plus 32000 answer tokens, and 192000 is one step of 64000
    // more. Another step, 256000, would pass the large budget of 200000.
    EXPECT_EQ(*listed->context_window_sizes, (std::vector<std::int32_t>{128000, 192000}));
    // The answer tokens are taken out of the window: 192000 - 32000 = 160000.
    EXPECT_EQ(listed->prompt_max_tokens, 160000);

    // A size that is not listed is neither rounded nor rejected. The budget stays at the
    // catalogue's 96000.
    auto unlisted = choose(AgentType::chat, preset("big"), SmartSelectionStrategy::max, 150000);
    ASSERT_TRUE(unlisted);
    EXPECT_EQ(unlisted->prompt_max_tokens, 96000);
}

model::AutoModelSelectionResponse auto_pick_of(model::ModelConfigInfo entry) {
    model::AutoModelSelectionResponse response;
    response.data.config_info_list.push_back(std::move(entry));
    return response;
}

TEST_F(ChatModelChoiceTest, AutoPickIsMergedBeforeTheLookup) {
    // The catalogue holds nothing else, so "auto-cfg" can be found only if the merge finishes
    // before the lookup starts.
    model::ModelConfigInfo entry;
    entry.config_name = "auto-cfg";
    entry.usage = model::ModelUsage::chat_completion;
    entry.display_config = model::ModelDisplayConfig{};
    model::ModelDetailInfo d;
    d.model_name = "auto-cfg__v2";
    d.provider = "picked-provider";
    d.max_tokens = 2000;
    entry.model_detail_list = std::vector<model::ModelDetailInfo>{d};
    pick = auto_pick_of(entry);

    CustomModel requested = preset("asked");
    auto chosen = choose(AgentType::chat, requested, SmartSelectionStrategy::automatic);
    ASSERT_TRUE(chosen) << chosen.error().text();
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].chat_session_id, "chat-1");
    EXPECT_EQ(picks[0].user_message_id, "msg-1");
    EXPECT_EQ(catalogue->merges, 1);
    // The picked configuration takes the place of the requested "asked", and the automatic
    // strategy is still recorded below.
    EXPECT_EQ(chosen->config_name, "auto-cfg");
    EXPECT_EQ(chosen->model_name, "auto-cfg__v2");
    EXPECT_EQ(chosen->provider, "picked-provider");
    EXPECT_EQ(chosen->max_tokens, 2000);
    ASSERT_TRUE(chosen->persist_meta && chosen->persist_meta->smart_selection);
    EXPECT_EQ(chosen->persist_meta->smart_selection->strategy, SmartSelectionStrategy::automatic);
    EXPECT_TRUE(fallbacks().empty());
}

TEST_F(ChatModelChoiceTest, AutoPickFailures) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        model::AutoModelSelectionError::Kind kind;
        std::int32_t remote_code;
        std::string message;
    };
    model::ModelConfigInfo entry;
    entry.config_name = "auto-cfg";
    // The last row leaves parse_error set, so a row placed after it would fail in parsing as well.
    // The lambdas capture entry by reference, which holds because they run within this test.
    const std::vector<Case> cases = {
        {"back end fails", [&] { pick = std::unexpected(common::HandlerError{4031, "quota"}); },
         model::AutoModelSelectionError::Kind::remote_service, 4031, ""},
        {"empty pick", [&] { pick = model::AutoModelSelectionResponse{}; },
         model::AutoModelSelectionError::Kind::override_config_name, 0, "model info is empty"},
        {"parse fails",
         [&] {
             // The pick must have an entry, or the choice would stop at the empty pick before
             // parsing.
             pick = auto_pick_of(entry);
             catalogue->parse_error = "bad catalogue";
         },
         model::AutoModelSelectionError::Kind::override_config_name, 0, "bad catalogue"},
    };
    for (const auto& c : cases) {
        c.arrange();
        bridge_test::LogCapture log;
        auto chosen = choose(AgentType::chat, preset("asked"), SmartSelectionStrategy::automatic);
        ASSERT_FALSE(chosen) << c.what;
        EXPECT_EQ(chosen.error().kind, c.kind) << c.what;
        // A back end failure keeps its code and message in remote. The other two kinds of failure
        // carry their text in message.
        if (c.kind == model::AutoModelSelectionError::Kind::remote_service) {
            EXPECT_EQ(chosen.error().remote.code, c.remote_code);
            EXPECT_EQ(chosen.error().remote.message, "quota");
        } else {
            EXPECT_EQ(chosen.error().message, c.message) << c.what;
        }
        // The closing log line is written on failure too, not just after a successful choice.
        EXPECT_TRUE(log.contains("agent get custom model done")) << c.what;
    }
    // Each failure stops the choice before the merge, so a bad pick leaves the catalogue
    // unchanged.
    EXPECT_EQ(catalogue->merges, 0);
}

}  // namespace
}  // namespace corvo::chat
