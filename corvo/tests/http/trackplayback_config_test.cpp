// The track-playback recording of a task's extra configuration: PascalCase keys where the server's
// model configuration has them, absent members left out, the few plain ones always written.
#include "domain/adapter/agent_server_bodies.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace corvo;
namespace bj = boost::json;

namespace {

struct TrackplaybackRoundTrip {
    std::string name;
    std::function<std::string(std::string_view)> round_trip;  // read, then written again
    std::string json;
};

template <class T>
std::string reread(std::string_view text) {
    auto r = json::from_text<T>(text);
    if (!r) return "error: " + r.error().message;
    return json::to_json_text(*r);
}

}  // namespace

TEST(TrackplaybackConfig, EachRecordReadsAndWritesItsExactForm) {
    using namespace adapter;
    const std::vector<TrackplaybackRoundTrip> cases = {
        {"nothing recorded", reread<CreateTrackplaybackConfig>, "{}"},
        {"a function configuration with only its name", reread<IDEFunctionConfig>, R"({"ConfigName":"c1"})"},
        {"an empty display and memory display", reread<IDEFunctionConfig>,
         R"({"DisplayConfig":{"MemoryDisplayConfig":{}}})"},
        {"both IsNew keys, each in its own object", reread<DisplayConfig>,
         R"({"DisplayName":"M","IsNew":true,"MemoryDisplayConfig":{"Enable":false,"IsNew":true},"IsL4RepoRestricted":false})"},
        {"every key of a function configuration", reread<IDEFunctionConfig>,
         R"({"ConfigName":"c","CustomModels":["m1"],"Usage":"u","VersionRule":">=1","IsDefault":true,)"
         R"("IsInvisible":false,"IsInvisibleToUser":false,"DisplayConfig":{"ModelCapability":"code",)"
         R"("Multimodal":true,"Builder":false,"Description":"d","IsBeta":true,"MaxMode":false,"IsDollarMax":false,)"
         R"("IsMaxDefault":true,"FeedbackGroupLink":"https://f","IsInternalUsageLimit":false},"ExtraConfig":"{}",)"
         R"("WhiteList":["a"],"RegionBlacklist":[3,-9223372036854775808],"DepartmentWhiteListForHalvane":["d1"],)"
         R"("WhiteListKey":"wk","DepartmentWhiteListKey":"dk","MultimodalDataType":"image",)"
         R"("ConfigDetail":[{"ModelName":"m","ProviderModelName":"p","TokenizerName":"t",)"
         R"("RenderParams":{"ToolCallHistoryMaxTokens":4096},"ModelHyperParams":{"Temperature":0.5,"MaxToken":100},)"
         R"("ModelExtraConfig":"x","PromptConfigList":[{"PromptKey":"k","PromptLabel":"l","PromptVersion":"v"}],)"
         R"("AgentPromptConfigList":[{"PromptKey":""}],"MaxTurn":30,"ModelMaxModeFlag":true,"MaxToken":8000,)"
         R"("ModelEntitlementUsageCost":2}],"RulesDetail":{"PreRules":[{"Name":"trim","Params":{"a":"1"}}],)"
         R"("PostRules":[{}]},"IsSkipPrivacyMode":true})"},
        {"prompt keys, content and role always written, also empty", reread<TrackModelConfigNode>,
         R"({"prompt_template_map":{"t":{"PromptKey":"","PromptList":[{"Content":"","Role":""}]}}})"},
        {"a template with every key", reread<IDEPromptTemplate>,
         R"({"PromptKey":"k","PromptVersion":"2","PromptLabel":"prod","Metadata":{"a":"b"},)"
         R"("PromptList":[{"Metadata":{"m":"n"},"Content":"hi","Role":"system"}]})"},
        {"every node, the model call copied as it was", reread<CreateTrackplaybackConfig>,
         R"({"TrackFunctionConfigNode":{"FunctionConfigList":[{"FunctionName":"chat","FunctionConfigList":[{"ConfigName":"c"}]}]},)"
         R"("TrackModelConfigNode":{"function_config":"f","model_config":"m"},)"
         R"("TrackPromptRenderNode":{"agent_context":"ctx","user_input_prompt_token_limit":1000,"agent_state":"s",)"
         R"("tool_call_results":"r"},"TrackInvokeLlmNode":[1,{"z":null,"a":"b"}],"ConfigName":"c","ModelName":"m"})"},
        {"texts are not numbers", reread<IDEFunctionConfig>,
         R"(error: invalid type: string "3", expected i64)"},
        {"numbers are not texts", reread<IDEFunctionConfig>,
         R"(error: invalid type: integer `3`, expected a string)"},
        {"a prompt reference needs its key", reread<QuellonPromptConfig>, "error: missing field `PromptKey`"},
    };
    const std::map<std::string, std::string> inputs = {
        {"texts are not numbers", R"({"RegionBlacklist":["3"]})"},
        {"numbers are not texts", R"({"WhiteList":[3]})"},
        {"a prompt reference needs its key", R"({"prompt_key":"k"})"},
    };
    for (const auto& c : cases) {
        auto input = inputs.find(c.name);
        EXPECT_EQ(c.round_trip(input == inputs.end() ? c.json : input->second), c.json) << c.name;
    }
}

TEST(TrackplaybackConfig, TheExtraConfigurationCarriesARecordingOnlyWhenThereIsOne) {
    adapter::CreateAgentTaskExtraConfig extra;
    EXPECT_FALSE(json::encode(extra).as_object().contains("trackplayback_config"));
    extra.trackplayback_config = adapter::CreateTrackplaybackConfig{};
    extra.trackplayback_config->model_name = "m";
    extra.prev_turn_user_canceled = false;
    const bj::value written = json::encode(extra);
    EXPECT_EQ(bj::serialize(written.at("trackplayback_config")), R"({"ModelName":"m"})");
    const auto& keys = written.as_object();
    EXPECT_EQ(std::prev(keys.end(), 2)->key(), "trackplayback_config");
}
