// The chat entry's small model decisions: forced task strategy, cloud agent support, the default
// model, A/B version text, the larger context window, catalogue keys and the message query limit.
#include "domain/chat/chat_model_helpers.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/runtime.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvo::chat {
namespace {

namespace asio = boost::asio;
using agent_v3::AgentType;
using model::CustomModel;

// Blocks the test thread until the coroutine has finished on the shared runtime, and rethrows what
// it threw.
template <class T>
T run(asio::awaitable<T> work) {
    return asio::co_spawn(base::task_runtime().executor(), std::move(work), asio::use_future).get();
}

TEST(ForceTaskStrategy, ReadsExactWordsInAnyCase) {
    using S = AgentTaskServiceStrategy;
    // Case is ignored but the whole text must match: surrounding blanks are not trimmed, so "
    // local" counts as no forced strategy, just like an unknown word or a missing value.
    const std::vector<std::pair<std::optional<std::string>, std::optional<S>>> cases = {
        {"Cloud", S::cloud_agent}, {"LOCAL", S::local},  {"local", S::local},     {" local", std::nullopt},
        {"cloud ", std::nullopt},  {"remote", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(parse_forced_task_strategy(value), expected) << value.value_or("<unset>");

    ::setenv("VEMO_FORCE_TASK_STRATEGY", "CLOUD", 1);
    // The variable is read on each call and not cached, which is why clearing it takes effect in
    // the next check.
    EXPECT_EQ(force_task_strategy(), S::cloud_agent);
    ::unsetenv("VEMO_FORCE_TASK_STRATEGY");
    EXPECT_EQ(force_task_strategy(), std::nullopt);
}

TEST(SupportsCloudAgent, OnlyTypesWithACloudAgentVersion) {
    // Listed by numeric code, so renumbering the agent types breaks this test. The loop also
    // checks the gaps, 5 to 10, 12, 18 to 22 and 30, as unsupported.
    const std::set<int> supported = {0, 1, 2, 3, 4, 11, 13, 14, 15, 16, 17, 23, 24, 25, 26, 27, 28, 29};
    for (int code = 0; code <= 30; ++code)
        EXPECT_EQ(supports_cloud_agent(static_cast<AgentType>(code)), supported.contains(code)) << code;
}

TEST(DefaultModelInfo, BuiltInDefaults) {
    const CustomModel m = default_model_info();
    EXPECT_EQ(m.config_name, "deepseek-v3.1");
    EXPECT_EQ(m.model_name, "");
    EXPECT_TRUE(m.is_preset);
    EXPECT_TRUE(m.use_remote_service);
    EXPECT_EQ(m.config_source.value, 1);
    EXPECT_EQ(m.multimodal, true);
    EXPECT_EQ(m.max_turn, 35u);
    EXPECT_EQ(m.max_tokens, 1000);
    // These members must be absent, not zero, because absent ones are written as null below.
    EXPECT_FALSE(m.prompt_max_tokens || m.provider || m.extra_config || m.persist_meta || m.raw_chat_function ||
                 m.context_window_sizes || m.ak || m.sk || m.session_token);
    EXPECT_EQ(m.encrypted_model_params, "");
    // Written without the empty encrypted parameters; every other member present, absent ones null.
    auto written = json::encode(m).as_object();
    EXPECT_FALSE(written.contains("encrypted_model_params"));
    EXPECT_FALSE(written.contains("function_extra_config"));
    // Pins the number of written members, so adding one that is written even when unset means
    // updating this count.
    EXPECT_EQ(written.size(), 26u);
    EXPECT_TRUE(written.at("provider").is_null());
}

TEST(AbVersionsText, JoinsWithCommas) {
    // Commas stand only between versions, and a missing list gives the same text as an empty one.
    const std::vector<std::pair<std::optional<std::vector<std::string>>, std::string>> cases = {
        {std::vector<std::string>{"a", "b"}, "a,b"},
        {std::vector<std::string>{"only"}, "only"},
        {std::vector<std::string>{}, ""},
        {std::nullopt, ""},
    };
    for (const auto& [versions, expected] : cases) {
        CustomModel m;
        m.ab_versions = versions;
        EXPECT_EQ(ab_versions_text(m), expected);
    }
}

// The budget of 5 is a marker: finding it afterwards means that no window size was applied.
CustomModel windowed(std::string name) {
    CustomModel m;
    m.model_name = std::move(name);
    m.max_tokens = 1000;
    m.context_window_sizes = std::vector<std::int32_t>{128000, 200000};
    m.prompt_max_tokens = 5;
    return m;
}

TEST(ContextWindowChoice, OnlyLargerWindowModelsTakeAListedSize) {
    struct Case {
        const char* what;
        CustomModel model;
        bool flag;
        std::int32_t requested;
        std::int32_t expected;
    };
    // A stored strategy overrules the name. Automatic or manual keeps a "__max" model at its old
    // budget, while max lets the size through.
    auto stored = [](CustomModel m, model::SmartSelectionStrategy s) {
        m.persist_meta = model::PersistCustomModelMeta{model::ModelSmartSelection{s, {}, {}}};
        return m;
    };
    // This setting lets a model without the "__max" suffix take a listed size.
    auto enabled = [](CustomModel m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->v2_max_mode_enabled = true;
        return m;
    };
    // Makes the subtraction overflow: INT32_MIN - 1 has to wrap to INT32_MAX, the result the last
    // row expects.
    auto wrapping = [](CustomModel m) {
        m.max_tokens = 1;
        m.context_window_sizes = std::vector<std::int32_t>{INT32_MIN};
        return m;
    };
    // Without answer tokens there is nothing to subtract, so the budget is left alone.
    auto without_max_tokens = [](CustomModel m) {
        m.max_tokens.reset();
        return m;
    };
    // An applied size becomes the window less the answer tokens: 200000 - 1000 = 199000. The flag,
    // a max model and a listed size are all needed; if one is lacking, the budget stays 5.
    std::vector<Case> cases = {
        {"max name, listed size", windowed("m__max"), true, 200000, 199000},
        {"max name, size not listed", windowed("m__max"), true, 150000, 5},
        {"flag cleared", windowed("m__max"), false, 200000, 5},
        {"plain name", windowed("m__v2"), true, 200000, 5},
        {"plain name, extra setting on", enabled(windowed("m__v2")), true, 128000, 127000},
        {"max name, stored max", stored(windowed("m__max"), model::SmartSelectionStrategy::max), true, 200000, 199000},
        {"max name, stored auto", stored(windowed("m__max"), model::SmartSelectionStrategy::automatic), true, 200000, 5},
        {"max name, stored manual", stored(windowed("m__max"), model::SmartSelectionStrategy::manual), true, 200000, 5},
        {"no answer tokens", without_max_tokens(windowed("m__max")), true, 200000, 5},
        {"wraps at 32 bits", wrapping(windowed("m__max")), true, INT32_MIN, INT32_MAX},
    };
    // The models are changed in place, so the loop takes the cases by non-const reference.
    for (auto& c : cases) {
        apply_context_window_choice(c.model, c.flag, c.requested);
        EXPECT_EQ(c.model.prompt_max_tokens, c.expected) << c.what;
    }
    // With no requested size the call changes nothing, even for a model that could take one.
    CustomModel none = windowed("m__max");
    context_window_prompt_limit(none, std::nullopt);
    EXPECT_EQ(none.prompt_max_tokens, 5);
}

TEST(ModelConfigKey, ServerSideNameElseProviderAndModel) {
    auto entry = [](std::optional<std::int32_t> source, model::ModelUsage usage, bool with_detail,
                    std::optional<bool> custom_display) {
        model::ModelConfigInfo e;
        e.config_name = "cfg";
        e.usage = usage;
        e.config_source = source;
        // Leaves the display settings out altogether when no flag is given, so a missing block is
        // tested apart from a flag that is set.
        if (custom_display) {
            e.display_config = model::ModelDisplayConfig{};
            e.display_config->is_custom_model = custom_display;
        }
        e.model_detail_list = std::vector<model::ModelDetailInfo>{};
        if (with_detail) {
            model::ModelDetailInfo d;
            d.provider = "openai";
            d.model_name = "m1";
            e.model_detail_list->push_back(d);
        }
        return e;
    };
    using U = model::ModelUsage;
    EXPECT_EQ(model_config_key(entry(std::nullopt, U::chat_completion, true, std::nullopt)), "cfg");
    // Source 1 wins over the custom display flag. The flag counts when the source is absent, as
    // the "openai//m1" check with that flag shows.
    EXPECT_EQ(model_config_key(entry(1, U::chat_completion, true, true)), "cfg");
    EXPECT_EQ(model_config_key(entry(3, U::chat_completion, true, std::nullopt)), "openai//m1");
    EXPECT_EQ(model_config_key(entry(2, U::chat_completion, true, std::nullopt)), "openai//m1");
    EXPECT_EQ(model_config_key(entry(std::nullopt, U::custom_model, true, std::nullopt)), "openai//m1");
    EXPECT_EQ(model_config_key(entry(std::nullopt, U::chat_completion, true, true)), "openai//m1");
    // Without a detail there is no provider or model to build the key from, so the configuration
    // name is used even for source 3.
    EXPECT_EQ(model_config_key(entry(3, U::chat_completion, false, std::nullopt)), "cfg");
    auto no_provider = entry(3, U::chat_completion, true, std::nullopt);
    no_provider.model_detail_list->front().provider.reset();
    // A missing provider leaves its part blank but keeps the separator, so such a key differs from
    // the plain model name.
    EXPECT_EQ(model_config_key(no_provider), "//m1");
}

TEST(MessageQueryLimit, FromTheAiFeaturesOfTheDynamicConfiguration) {
    auto reader = [](dynamic_config::FetchResult answer) -> DynamicConfigReader {
        // The answer is copied into the closure. The reader is a temporary in the checks below,
        // but run() blocks within the same expression, so it outlives the coroutine.
        return [answer](const AgentContext&) -> asio::awaitable<dynamic_config::FetchResult> { co_return answer; };
    };
    auto with_features = [](std::optional<std::uint64_t> limit) {
        dynamic_config::DynamicConfigData d;
        d.kesto_app.ai_features = dynamic_config::DynamicConfigAiFeatures{};
        d.kesto_app.ai_features->chat_message_query_limit = limit;
        return dynamic_config::FetchResult(d);
    };
    AgentContext ctx;
    EXPECT_EQ(run(get_chat_message_query_limit(reader(with_features(50)), ctx)), 50u);
    EXPECT_EQ(run(get_chat_message_query_limit(reader(with_features(std::nullopt)), ctx)), std::nullopt);
    // The limit is configured with 64 bits but cut to the low 32, so 2^32 + 7 becomes 7 and is not
    // capped.
    EXPECT_EQ(run(get_chat_message_query_limit(reader(with_features((1ull << 32) + 7)), ctx)), 7u);
    EXPECT_EQ(run(get_chat_message_query_limit(reader(dynamic_config::FetchResult(dynamic_config::DynamicConfigData{})), ctx)),
              std::nullopt);

    bridge_test::LogCapture log;
    auto failed = dynamic_config::FetchResult(std::unexpected(ide_command::IdeCommandInvokeError::rpc("gone")));
    // A failed read gives 0, while a successful read with no limit gives no value. Callers must
    // keep the two apart.
    EXPECT_EQ(run(get_chat_message_query_limit(reader(failed), ctx)), 0u);
    EXPECT_TRUE(log.contains("get_chat_message_query_limit error: rpc failed: gone")) << log.joined();
}

}  // namespace
}  // namespace corvo::chat
