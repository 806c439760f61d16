#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/model_extra_config.hpp"

#include <gtest/gtest.h>

namespace corvo::model {
namespace {

template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("decoded") : r.error().message;
}

// A truncation type never fails its bundle.
TEST(ModelExtraConfigRecord, TruncationTypesReadLeniently) {
    struct Case {
        std::string value;
        std::optional<TruncationType> want;  // nothing: absent
    } cases[] = {
        {R"("DROP")", TruncationType::Drop},
        {R"("truncate")", TruncationType::Truncate},
        {R"("drop ")", TruncationType::Drop},
        {R"("\t TRUNCATE\u00a0\u3000")", TruncationType::Truncate},
        {R"("dr op")", TruncationType::Disable},
        {R"("other")", TruncationType::Disable},
        {R"("")", TruncationType::Disable},
        {"3", TruncationType::Disable},
        {"true", TruncationType::Disable},
        {"null", std::nullopt},
        {"[]", TruncationType::Disable},
        {R"({"Drop": null})", TruncationType::Disable},
    };
    for (const auto& c : cases) {
        auto r = decode_model_extra_config(R"({"v2_max_current_line_truncation_type":)" + c.value + "}");
        ASSERT_TRUE(r) << c.value << ": " << r.error().message;
        EXPECT_EQ(r->v2_max_current_line_truncation_type, c.want) << c.value;
    }
    ModelExtraConfig written;
    written.v2_max_current_line_truncation_type = TruncationType::Truncate;
    auto text = json::to_json_text(written);
    EXPECT_NE(text.find(R"("v2_max_current_line_truncation_type":"Truncate")"), std::string::npos);
    auto back = decode_model_extra_config(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, written);
}

std::string nulls_array(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += i ? ",null" : "null";
    return out + "]";
}

TEST(ModelExtraConfigRecord, BundleRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    } cases[] = {
        {R"({"v3_vond_coder_cumulative_compaction_strategy":"micro_compact"})",
         "unknown variant `micro_compact`, expected one of `compact_with_separate_model`, `micro_compact_only`, "
         "`compact_with_chat_model_and_chat_prompt`, `compact_with_chat_model`"},
        {R"({"v3_vond_coder_cumulative_compaction_strategy":"micro_compact_only"})", ""},
        {R"({"max_duplicated_tool_calls":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"v2_kept_history_token_limit":-5})", ""},
        {R"({"shallow_memento_disabled":true,"core_memory_disabled":false})", "duplicate field `core_memory_disabled`"},
        {R"({"shallow_memento_disabled":true,"shallow_memento_disabled":true})", "duplicate field `core_memory_disabled`"},
        {R"({"enable_todo_list":true,"enable_todo_list":false})", "duplicate field `enable_todo_list`"},
        {R"({"enable_todo_list":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"save_toolcall_result_config":{"Read":{"enable":true,"threshold":-1}}})", "expected u64"},
        {R"({"run_command_max_blocking_ms":-1})", "number out of range"},
        {R"({"run_command_max_blocking_ms":1.5})", "expected u128"},
        {R"({"v3_vond_coder_cumulative_compaction_strategy":"Micro_compact_only"})", "unknown variant `Micro_compact_only`"},
        {R"({"v3_vond_coder_cumulative_compaction_strategy":{"micro_compact_only":null}})", ""},
        {R"({"v3_vond_coder_cumulative_compaction_strategy":null})", ""},
        {R"({"v2_kept_history_token_limit":2147483648})", "expected i32"},
        {R"({"v2_kept_history_token_limit":1.5})", "expected i32"},
        {R"({"v2_kept_history_token_limit":-1})", ""},
        {R"({"v2_view_file_truncated_and_hint":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"v3_sub_agent_model_config_names":{"a":1}})", "expected a string"},
        {R"({"v2_multi_agent_read_support_tools":["Read",2]})", "expected a string"},
        {R"({"save_toolcall_result_config":{"Read":[true]}})",
         "invalid length 1, expected struct SaveToolcallResultItemConfig with 2 elements"},
        {R"({"save_toolcall_result_config":{"Read":{"enable":true,"enable":false}}})", "duplicate field `enable`"},
        {R"({"added_later":{"deep":[1,{"x":null}]},"also":[1]})", ""},
        {nulls_array(119),
         "invalid length 119, expected struct ModelExtraConfig with 120 elements"},
        {"7", "invalid type: integer `7`, expected struct ModelExtraConfig"},
    };
    for (const auto& c : cases) {
        auto r = decode_model_extra_config(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        }
    }
    EXPECT_FALSE(decode_model_extra_config("{"));
    auto alias = decode_model_extra_config(R"({"shallow_memento_disabled":true,"unknown_switch":[1,2]})");
    ASSERT_TRUE(alias) << alias.error().message;
    EXPECT_EQ(alias->core_memory_disabled, true);
    auto from_value = model_extra_config_from_value(boost::json::parse(R"({"shallow_memento_disabled":false})"));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(from_value->core_memory_disabled, false);

    // The array form: 120 values by position, null for absent.
    auto positional = decode_model_extra_config(nulls_array(120));
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(*positional, ModelExtraConfig{});
    EXPECT_FALSE(decode_model_extra_config(nulls_array(121)));
    auto ratio = decode_model_extra_config(R"({"v3_compaction_token_limit_ratio":1,"core_memory_disabled":true})");
    ASSERT_TRUE(ratio) << ratio.error().message;
    EXPECT_EQ(ratio->v3_compaction_token_limit_ratio, 1.0);
    EXPECT_EQ(ratio->core_memory_disabled, true);
}

TEST(ModelExtraConfigRecord, EmptyBundleWritesEveryFieldAsNullInOrder) {
    auto empty = decode_model_extra_config("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ModelExtraConfig{});
    auto written = json::encode(*empty).as_object();
    ASSERT_EQ(written.size(), model_extra_config_field_count);
    for (const auto& kv : written) EXPECT_TRUE(kv.value().is_null()) << kv.key();
    EXPECT_EQ(written.begin()->key(), "v2_kept_history_token_limit");
    EXPECT_EQ((written.end() - 1)->key(), "save_toolcall_result_config");
    EXPECT_EQ((written.begin() + 81)->key(), "core_memory_disabled");

    auto full = decode_model_extra_config(
        R"({"run_command_max_blocking_ms":18446744073709551615,"v3_compaction_token_limit_ratio":0.75,)"
        R"("v3_sub_agent_model_config_names":{"search":"fast"},"save_toolcall_result_config":{"Read":{"threshold":9}},)"
        R"("cloud_agent_category_content_max_char_count":4000,"v2_multi_agent_read_support_tools":["Read"]})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->run_command_max_blocking_ms->value, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(full->cloud_agent_category_content_max_char_count, 4000u);
    auto again = decode_model_extra_config(json::to_json_text(*full));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *full);
}

Uint128 u128_of(std::string_view digits) {
    Uint128 v;
    for (char c : digits) v.value = v.value * 10 + static_cast<unsigned>(c - '0');
    return v;
}

// The 128-bit setting is exact both ways at every width, read from the record's text or from a
// larger record's; a minus sign, a value past 128 bits or a number that is not a digit run fails.
TEST(ModelExtraConfigRecord, WideBlockingTimeIsExactBothWays) {
    for (std::string_view digits : {"0", "18446744073709551615", "18446744073709551616",
                                    "170141183460469231731687303715884105727",
                                    "340282366920938463463374607431768211455"}) {
        const std::string text = R"({"run_command_max_blocking_ms":)" + std::string(digits) + "}";
        auto read = decode_model_extra_config(text);
        ASSERT_TRUE(read) << digits << ": " << read.error().message;
        EXPECT_EQ(read->run_command_max_blocking_ms, u128_of(digits)) << digits;
        const std::string written = json::to_json_text(*read);
        EXPECT_NE(written.find(R"("run_command_max_blocking_ms":)" + std::string(digits) + ","), std::string::npos)
            << written;
        auto again = decode_model_extra_config(written);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, *read);
        auto from_tree = model_extra_config_from_value(json::encode(*read));
        ASSERT_TRUE(from_tree) << from_tree.error().message;
        EXPECT_EQ(*from_tree, *read);

        auto model = json::from_text<CustomModel>(R"({"is_preset":false,"config_name":"c","use_remote_service":false,"extra_config":)" + text + "}");
        ASSERT_TRUE(model) << model.error().message;
        EXPECT_EQ(model->extra_config->run_command_max_blocking_ms, u128_of(digits)) << digits;
    }
    struct Case {
        const char* value;
        const char* error;
    } cases[] = {
        {"340282366920938463463374607431768211456", "number out of range"},
        {"3402823669209384634633746074317682114550", "number out of range"},
        {"-1", "number out of range"},
        {"-340282366920938463463374607431768211455", "number out of range"},
        {"1.5", "expected u128"},
        {"1e3", "expected u128"},
        {"18446744073709551616.0", "expected u128"},
        {R"("5")", "expected u128"},
    };
    for (const auto& c : cases) {
        auto r = decode_model_extra_config(std::string(R"({"run_command_max_blocking_ms":)") + c.value + "}");
        ASSERT_FALSE(r) << c.value;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.value << ": " << r.error().message;
    }
}

// The debug text names the record and its 120 fields by their names in the program, in order.
TEST(ModelExtraConfigRecord, DebugTextListsEveryFieldInOrder) {
    ModelExtraConfig settings;
    settings.core_memory_disabled = true;
    settings.run_command_max_blocking_ms = Uint128{5};
    settings.v2_max_current_line_truncation_type = TruncationType::Drop;
    const auto text = json::debug_form(settings);
    EXPECT_TRUE(text.starts_with("ModelExtraConfig { v2_kept_history_token_limit: None, ")) << text;
    EXPECT_TRUE(text.ends_with("save_toolcall_result_config: None }")) << text;
    EXPECT_NE(text.find("core_memory_disabled: Some(true)"), std::string::npos) << text;
    EXPECT_NE(text.find("run_command_max_blocking_ms: Some(5)"), std::string::npos) << text;
    EXPECT_NE(text.find("v2_max_current_line_truncation_type: Some(Drop)"), std::string::npos) << text;
    EXPECT_EQ(text.find("shallow_memento_disabled"), std::string::npos) << text;
    std::size_t fields = 0;
    for (std::size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 1)) ++fields;
    EXPECT_EQ(fields, model_extra_config_field_count);
}

TEST(ModelExtraConfigRecord, ConfigAndApplicationSwitches) {
    auto flags = decode_config_extra_config(R"({"use_v3_agent":true,"enable_image_ocr":false,"new_switch":1})");
    ASSERT_TRUE(flags) << flags.error().message;
    EXPECT_EQ(flags->use_v3_agent, true);
    EXPECT_EQ(flags->enable_image_ocr, false);
    EXPECT_FALSE(flags->use_v2_process);
    EXPECT_FALSE(decode_config_extra_config("not json"));

    auto app = decode_application_config(
        R"({"enable_vond_next":true,"agent_types_that_ignore_queue_event":{"enable":true,"agent_types":["chat","vond_coder"]}})");
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_EQ(app->enable_vond_next, true);
    EXPECT_EQ(app->agent_types_that_ignore_queue_event->agent_types,
              (std::vector<agent_v3::AgentType>{agent_v3::AgentType::chat, agent_v3::AgentType::vond_coder}));
    EXPECT_FALSE(decode_application_config(R"({"agent_types_that_ignore_queue_event":{"agent_types":["nobody"]}})"));
}

constexpr const char* document = R"({
  "request_at": [49, 55],
  "request_pin": [],
  "data": {
    "config_info_list": [{
      "config_name": "c",
      "usage": "Chat_Completion",
      "is_default": true,
      "extra_config": "{}",
      "display_config": {"display_name": "C", "memory_display_config": {}, "brand_new": 1},
      "model_detail_list": [
        {"model_name": "a", "model_hyper_params": {}, "provider": "p"},
        {"model_name": "b", "encrypted_model_params": "sealed", "model_hyper_params": null,
         "custom_config": {"ak": "AK-1", "sk": "SK-1"}}
      ]
    }, {
      "config_name": "d", "usage": "nope", "is_default": false, "extra_config": "x",
      "display_config": {"display_name": "D", "commercial_info": {"manual_usage": 0.1}},
      "model_detail_list": [{"model_name": "e", "model_hyper_params": {"Temperature": 0.30000000000000004}}]
    }],
    "metadata": null,
    "unknown": {"deep": [1]}
  }
})";

TEST(CatalogueDocument, ReadsAndWritesTheDocumentAsOneRecord) {
    auto r = read_detail_param_response(document);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->request_at, (std::vector<std::uint8_t>{'1', '7'}));
    EXPECT_TRUE(r->request_pin.empty());
    const auto& list = r->data.config_info_list;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].usage, ModelUsage::unknown);
    EXPECT_EQ(list[1].usage, ModelUsage::unknown);
    EXPECT_FALSE(list[0].display_config->memory_display_config->enable);
    const auto& a = list[0].model_detail_list->at(0);
    const auto& b = list[0].model_detail_list->at(1);
    EXPECT_EQ(a.encrypted_model_params, "");
    ASSERT_TRUE(a.model_hyper_params);
    EXPECT_FALSE(a.model_hyper_params->temperature);
    EXPECT_FALSE(b.model_hyper_params);

    auto written = boost::json::parse(write_detail_param_response(*r));
    const auto& data = written.at("data").as_object();
    EXPECT_TRUE(data.at("metadata").is_null());
    EXPECT_TRUE(data.at("allow_tenant_user_add_model").is_null());
    EXPECT_FALSE(data.contains("unknown"));
    const auto& first = data.at("config_info_list").at(0).as_object();
    EXPECT_EQ(first.at("usage"), "unknown");
    EXPECT_FALSE(first.at("display_config").as_object().contains("brand_new"));
    EXPECT_EQ(json::to_text(first.at("display_config").at("memory_display_config")), R"({"enable":false,"is_new":false})");
    EXPECT_TRUE(first.at("display_config").at("model_capability").is_null());
    const auto& wa = first.at("model_detail_list").at(0).as_object();
    const auto& wb = first.at("model_detail_list").at(1).as_object();
    EXPECT_FALSE(wa.contains("encrypted_model_params"));
    EXPECT_EQ(wa.size(), 16u);
    EXPECT_EQ(wb.at("encrypted_model_params"), "sealed");
    EXPECT_EQ(wb.size(), 17u);
    EXPECT_FALSE(wa.contains("ab_versions"));
    EXPECT_EQ(json::to_text(wa.at("model_hyper_params")), "{}");
    EXPECT_TRUE(wb.at("model_hyper_params").is_null());
    EXPECT_EQ(written.at("request_at"), boost::json::parse("[49,55]"));

    // The written document reads back the same, also through the indented form.
    auto again = read_detail_param_response(write_detail_param_response_pretty(*r));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(write_detail_param_response(*again), write_detail_param_response(*r));
    EXPECT_EQ(again->data.config_info_list[1].model_detail_list->at(0).model_hyper_params->temperature,
              0.30000000000000004);
    EXPECT_EQ(again->data.config_info_list[1].display_config->commercial_info->manual_usage, 0.1);
    // Credentials never show in the debug form.
    auto debug = json::debug_form(again->data);
    EXPECT_EQ(debug.find("AK-1"), std::string::npos);
    EXPECT_EQ(debug.find("SK-1"), std::string::npos);
}

TEST(CatalogueDocument, IndentedFormUsesTwoSpaces) {
    DetailParamResponse r;
    r.request_at = {1};
    auto text = write_detail_param_response_pretty(r);
    EXPECT_EQ(text,
              "{\n  \"request_at\": [\n    1\n  ],\n  \"request_pin\": [],\n  \"data\": {\n    \"config_info_list\": [],\n"
              "    \"metadata\": null,\n    \"allow_tenant_user_add_model\": null\n  }\n}");
}

TEST(CatalogueDocument, Rejections) {
    const std::string data_ok = R"("data":{"config_info_list":[]})";
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    } cases[] = {
        {R"({"request_at":"17","request_pin":[],)" + data_ok + "}", "invalid type: string \"17\", expected a sequence"},
        {R"({"request_at":[],"request_pin":[],)" + data_ok + "}", ""},
        {R"({"request_at":[256],"request_pin":[],)" + data_ok + "}", "expected u8"},
        {R"({"request_at":[1.5],"request_pin":[],)" + data_ok + "}", "expected u8"},
        {R"({"request_pin":[],)" + data_ok + "}", "missing field `request_at`"},
        {R"({"request_at":[],"request_pin":[],"data":{"metadata":null}})", "missing field `config_info_list`"},
        {R"({"request_at":[],"request_pin":[],"data":[[],null,true]})", ""},
        {R"({"request_at":[],"request_pin":[],"data":{"config_info_list":[],"config_info_list":[]}})",
         "duplicate field `config_info_list`"},
        {R"({"request_at":[],"request_pin":[],"data":{"config_info_list":[{"config_name":"c","usage":"summary","is_default":null,"extra_config":""}]}})",
         "invalid type: null, expected a boolean"},
        {R"({"request_at":[],"request_pin":[],"data":{"config_info_list":[{"config_name":"c","usage":"summary","is_default":true,"extra_config":"","model_detail_list":[{"model_name":"m","encrypted_model_params":null}]}]}})",
         "invalid type: null, expected a string"},
        {R"({"request_at":[],"request_pin":[],"data":{"config_info_list":[],"metadata":{"encrypted_prompt_set":[{"prompt_key":"k"}]}}})",
         "missing field `prompt_template`"},
        {"[]", "invalid length 0, expected struct DetailParamResponse with 3 elements"},
    };
    for (const auto& c : cases) {
        auto r = read_detail_param_response(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        }
    }
}

TEST(CatalogueDocument, RequestWritesEveryKeyWithNulls) {
    DetailParamRequest request;
    request.function = "chat";
    EXPECT_EQ(json::to_json_text(request),
              R"({"function":"chat","config_names":null,"need_prompt":null,"current_config_info":null,)"
              R"("poly_prompt":null,"mode_type":null,"agent_type":null,"ab_force_vids":null,)"
              R"("ab_autotest_advanced_mode":null,"access_type":0})");
    request.mode_type = ModelSmartSelectionMode::Max;
    request.current_config_info = CurrentConfigInfo{"c", true};
    auto o = json::encode(request).as_object();
    EXPECT_EQ(o.at("mode_type"), 2);
    EXPECT_EQ(json::to_text(o.at("current_config_info")), R"({"config_name":"c","is_custom_model":true})");
}

}  // namespace
}  // namespace corvo::model
