// The dynamic configuration document: what it accepts, the defaults it fills in, and the
// documents it refuses as a whole.

#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace corvo::dynamic_config;

namespace {

constexpr const char* gates = R"("featureGates":{"enableRemoteDCDNDomain":true})";

// A document whose "kestoApp" holds the feature gates and then `sections`.
std::string doc(const std::string& sections = "") {
    return std::string(R"({"kestoApp":{)") + gates + (sections.empty() ? "" : "," + sections) + "}}";
}

}  // namespace

TEST(DynamicConfigDocument, SmallestDocumentTakesEveryAbsentValue) {
    auto d = decode_dynamic_config(doc());
    ASSERT_TRUE(d) << d.error().message;
    const auto& a = d->kesto_app;
    EXPECT_TRUE(a.feature_gates.enable_remote_dcdn_domain);
    EXPECT_FALSE(a.feature_gates.enable_cmd_blocking);
    EXPECT_FALSE(a.snapshot_v2.enable_v2);
    EXPECT_FALSE(a.snapshot_v2.force_double_write);
    EXPECT_FALSE(a.snapshot_clean_up.enable);
    EXPECT_FALSE(a.auto_accept.enable);
    EXPECT_FALSE(a.auto_accept.can_show_diff);
    EXPECT_TRUE(a.agentic_flow_config.matches.empty());
    EXPECT_TRUE(a.agentic_auto_model_config.matches.empty());
    EXPECT_FALSE(a.mb_config.enable);
    EXPECT_TRUE(a.mb_config.config_name_list.empty());
    EXPECT_TRUE(a.mb_config.mb_rules.empty());
    EXPECT_FALSE(a.agentic_summary_config || a.lint_error || a.todo_list || a.ai_features || a.http_timeout_config ||
                 a.pylox || a.vond_builder_config_name || a.error_log_report || a.agent_v3 || a.evaluation_config ||
                 a.auto_run_config || a.sqlite_optimization || a.custom_model_fallback_config ||
                 a.chat_memory_config || a.chat_memory_with_history || a.virtual_path);
}

TEST(DynamicConfigDocument, WireNamesReachTheirMembers) {
    auto d = decode_dynamic_config(doc(R"(
        "snapshotV2":{"enableV2":true,"forceDoubleWrite":true},
        "agenticFlowConfig":{"matches":[{"model":"m","maxPlanTurns":4,"maxLeftTurnsSteps":[1,2],"toolcallCacheLimit":9}]},
        "agenticAutoModelConfig":{"matches":[{"configName":"c","agentTypes":["x"],
            "fallbackList":[{"configName":"f","minScore":1,"maxScore":2,"pylox":{"enable":true}}]}]},
        "lintError":{"advanced_fix_once_after_finish":true},
        "todoListToolCall":{"enable":true},
        "aiFeatures":{"mcpToolLimit":1,"mcpTokenLimit":2,"mcpTokenLimitM8":3,"customPromptTokenLimit":4,
            "customPromptTokenLimitM8":-5,"serverHistoryCacheLimit":250,"enableDecoupleModelExtraConfig":true},
        "VONDBuilderConfigName":"vond",
        "autoRunConfig":{"sandboxRWList":["/rw"],"sandboxROList":["/ro"],"v2AlwaysRunDisableRedList":true},
        "sqliteOptimization":{"mac":{"cache_size":-2000,"memory_threshold_gb":2},"windows":{"memory_threshold_gb":2.5}},
        "customModelFallbackConfig":{"enabled":true,"pollInterval":10,"flushInterval":20},
        "mbConfig":{"enable":true,"config_name_list":["a"],"mb_rules":[{"umb":"u"}]},
        "chatMemoryEnabled":{"enabled":true,"anything":{"deep":[1,null]}})"));
    ASSERT_TRUE(d) << d.error().message;
    const auto& a = d->kesto_app;
    EXPECT_TRUE(a.snapshot_v2.enable_v2 && a.snapshot_v2.force_double_write);
    ASSERT_EQ(a.agentic_flow_config.matches.size(), 1u);
    EXPECT_EQ(a.agentic_flow_config.matches[0].max_left_turns, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(a.agentic_flow_config.matches[0].toolcall_cache_limit, 9u);
    EXPECT_EQ(a.agentic_auto_model_config.matches.at(0).fallback_list.at(0).max_score, 2u);
    EXPECT_TRUE(a.agentic_auto_model_config.matches.at(0).fallback_list.at(0).pylox->enable);
    EXPECT_TRUE(a.lint_error->advanced_fix_once_after_finish);
    EXPECT_TRUE(a.todo_list->enable);
    EXPECT_EQ(a.ai_features->mcp_token_limit_m8, 3);
    EXPECT_EQ(a.ai_features->custom_prompt_token_limit_m8, -5);
    EXPECT_EQ(a.ai_features->server_history_cache_limit, 250u);
    EXPECT_TRUE(a.ai_features->enable_decouple_model_extra_config);
    EXPECT_EQ(a.vond_builder_config_name, "vond");
    EXPECT_EQ(a.auto_run_config->sandbox_rw_list, (std::vector<std::string>{"/rw"}));
    EXPECT_EQ(a.auto_run_config->sandbox_ro_list, (std::vector<std::string>{"/ro"}));
    EXPECT_EQ(a.sqlite_optimization->mac->cache_size, -2000);
    EXPECT_EQ(a.sqlite_optimization->mac->memory_threshold_gb, 2.0);
    EXPECT_EQ(a.sqlite_optimization->windows->memory_threshold_gb, 2.5);
    EXPECT_EQ(a.custom_model_fallback_config->poll_interval_ms, 10u);
    EXPECT_EQ(a.custom_model_fallback_config->flush_interval_ms, 20u);
    EXPECT_EQ(a.custom_model_fallback_config->max_send_retries, 0u);
    EXPECT_EQ(a.mb_config.mb_rules.at(0).umb, "u");
    EXPECT_EQ(a.mb_config.mb_rules.at(0).mb, "");
    EXPECT_TRUE(a.chat_memory_config->enabled);
}

TEST(DynamicConfigDocument, TimeoutSectionFillsItsDefaults) {
    struct Case {
        std::string section;
        HTTPTimeoutConfig expected;
    };
    HTTPTimeoutConfig three;
    three.http_response_header_timeout = 10;
    three.http_sse_stream_timeout = 20;
    three.http_upstream_call_timeout = 30;
    HTTPTimeoutConfig all = three;
    all.http_sse_no_event_timeout = 7;
    all.max_retry_count = 1;
    all.retry_timeout = 2;
    all.retry_http_code = {429};
    all.internal_network_timeout = 5;
    const Case cases[] = {
        {R"({"header":10,"sse":20,"upstream":30})", three},
        {"[10,20,30]", three},  // by position, defaulted members left off the end
        {R"({"header":10,"sse":20,"upstream":30,"noEvent":7,"retryCount":1,"retryTimeout":2,"retryCode":[429],
             "internalNetworkTimeout":5})",
         all},
    };
    for (const auto& c : cases) {
        auto d = decode_dynamic_config(doc(R"("httpTimeoutConfig":)" + c.section));
        ASSERT_TRUE(d) << c.section << ": " << d.error().message;
        EXPECT_EQ(d->kesto_app.http_timeout_config, c.expected) << c.section;
    }
    EXPECT_EQ(three.retry_http_code, (std::vector<std::uint16_t>{502, 503, 504}));
    EXPECT_EQ(three.internal_network_timeout, 30u);
}

TEST(DynamicConfigDocument, AcceptsNullOnlyWhereOptionalAndSkipsUnknownMembers) {
    const char* accepted[] = {
        R"("aiFeatures":null)",
        R"("evaluationConfig":{"enabled":null})",
        R"("evaluationConfig":{})",
        R"("httpTimeoutConfig":null,"lintError":null,"VONDBuilderConfigName":null)",
        R"("unknown":{"x":[1,2,{"y":null}]},"FeatureGates":7)",
        R"("featureGates2":{"enableRemoteDCDNDomain":"not a bool"})",
        R"("sqliteOptimization":{"mac":null})",
    };
    for (const char* sections : accepted) {
        auto d = decode_dynamic_config(doc(sections));
        EXPECT_TRUE(d) << sections << ": " << (d ? "" : d.error().message);
    }
}

TEST(DynamicConfigDocument, RefusesTheWholeDocument) {
    struct Case {
        std::string text;
        std::string message;  // a part of the decoder's message
    };
    const Case cases[] = {
        {R"({})", "missing field `kestoApp`"},
        {R"({"kestoApp":null})", "invalid type"},
        {R"({"kestoApp":{}})", "missing field `featureGates`"},
        {R"({"kestoApp":{"FeatureGates":{"enableRemoteDCDNDomain":true}}})", "missing field `featureGates`"},
        {R"({"kestoApp":{"featureGates":{}}})", "missing field `enableRemoteDCDNDomain`"},
        {R"({"kestoApp":{"featureGates":{"enableRemoteDCDNDomain":1}}})", "invalid type"},
        {R"({"kestoApp":{"featureGates":{"enableRemoteDCDNDomain":null}}})", "invalid type"},
        {doc(R"("snapshotV2":null)"), "invalid type"},
        {doc(R"("mbConfig":null)"), "invalid type"},
        {doc(R"("aiFeatures":{})"), "missing field `mcpToolLimit`"},
        {doc(R"("aiFeatures":{"mcpToolLimit":3000000000,"mcpTokenLimit":1,"mcpTokenLimitM8":1,
              "customPromptTokenLimit":1,"customPromptTokenLimitM8":1})"), "i32"},
        {doc(R"("aiFeatures":{"mcpToolLimit":1,"mcpTokenLimit":1,"mcpTokenLimitM8":1,
              "customPromptTokenLimit":1,"customPromptTokenLimitM8":1,"mcpToolHardCap":-1})"), "u64"},
        {doc(R"("httpTimeoutConfig":{"header":10,"sse":20})"), "missing field `upstream`"},
        {doc(R"("httpTimeoutConfig":{"header":10,"sse":20,"upstream":30,"retryCode":[502,70000]})"), "u16"},
        {doc(R"("httpTimeoutConfig":{"header":10.0,"sse":20,"upstream":30})"), "invalid type"},
        {doc(R"("httpTimeoutConfig":{"header":1e2,"sse":20,"upstream":30})"), "invalid type"},
        {doc(R"("httpTimeoutConfig":{"header":"10","sse":20,"upstream":30})"), "invalid type"},
        {doc(R"("httpTimeoutConfig":{"header":10,"sse":20,"upstream":30,"noEvent":null})"), "invalid type"},
        {doc(R"("httpTimeoutConfig":[10,20])"), "invalid length 2, expected struct HTTPTimeoutConfig with 8 elements"},
        {doc(R"("errorLogReport":{"enable":true})"), "missing field `limit`"},
        {doc(R"("todoListToolCall":{})"), "missing field `enable`"},
        {doc(R"("agentV3":{})"), "missing field `enable`"},
        {doc(R"("pylox":{})"), "missing field `enable`"},
        {doc(R"("chatMemoryEnabled":{"enable":true})"), "missing field `enabled`"},
        {doc(R"("chatMemoryWithHistory":{})"), "missing field `enable`"},
        {doc(R"("virtualPath":{"enable":true},"virtualPath":{"enable":false})"), "duplicate field `virtualPath`"},
        {doc(R"("agenticAutoModelConfig":{})"), "missing field `matches`"},
        {doc(R"("agenticFlowConfig":{"matches":[{"model":"a"},{"maxPlanTurns":1}]})"), "missing field `model`"},
        {doc(R"("autoRunConfig":{"commandRedList":["rm",3]})"), "invalid type"},
        {doc() + "x", ""},
        {R"({"kestoApp":{"featureGates":{"enableRemoteDCDNDomain":true})", ""},
    };
    for (const auto& c : cases) {
        auto d = decode_dynamic_config(c.text);
        ASSERT_FALSE(d) << c.text;
        EXPECT_NE(d.error().message.find(c.message), std::string::npos) << c.text << ": " << d.error().message;
    }
}

TEST(DynamicConfigDocument, DebugFormNamesRecordsAndMembers) {
    auto d = decode_dynamic_config(doc(R"("evaluationConfig":{"enabled":true})"));
    ASSERT_TRUE(d);
    std::string text = corvo::json::debug_form(*d);
    for (const char* part :
         {"DynamicConfigData { kesto_app: DynamicConfigKestoAppData { feature_gates: DynamicConfigFeatureGatesData { "
          "enable_remote_dcdn_domain: true, enable_cmd_blocking: None }",
          "evaluation_config: Some(EvaluationConfig { enabled: Some(true) })", "http_timeout_config: None",
          "mb_config: MbConfig { enable: false"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}
