// The plan records read back from JSON: the per-model settings, the summary, the model's written
// reply and the history's kept user message, in object and positional form, with their errors.

#include "domain/plan/client_loop/reply_parsing.hpp"
#include "domain/records/model/model_extra_config.hpp"
#include "domain/stores/history_v2/history_v2_record.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

namespace corvo::plan {
namespace {

namespace bj = boost::json;

// A text that is not JSON makes bj::parse throw here; only a decoding error comes back in the
// result. So every text given to this helper must be well-formed JSON.
json::Result<model::ModelExtraConfig> settings(std::string_view text) {
    return model::model_extra_config_from_value(bj::parse(text));
}

// Takes any result type with an error message. A value that decodes against expectation gives
// "(decoded)", so the searches below fail with a readable text instead of reaching for an error
// that is not there.
std::string error_of(const auto& result) { return result ? std::string("(decoded)") : result.error().message; }

TEST(PlanRecordCodecs, PerModelSettingsReadEachKindStrictly) {
    EXPECT_EQ(*settings("{}"), model::ModelExtraConfig());
    // An unknown key is passed over whatever its value holds, here a nested array, and leaves the
    // settings at their defaults.
    EXPECT_EQ(*settings(R"({"no_such_setting": [1, {"x": 2}]})"), model::ModelExtraConfig());
    EXPECT_EQ(settings(R"({"core_memory_disabled": true})")->core_memory_disabled, std::optional<bool>(true));
    // The two names fill one setting, so giving both counts as a duplicate even though the keys
    // differ and the values disagree.
    EXPECT_NE(error_of(settings(R"({"shallow_memento_disabled": false, "core_memory_disabled": true})")).find("duplicate field"),
              std::string::npos);
    EXPECT_EQ(settings(R"({"v2_kept_history_token_limit": -5})")->v2_kept_history_token_limit, std::optional<std::int32_t>(-5));
    // A whole number is taken for a ratio, but the reverse does not hold: 10.0 is refused below
    // for an integer setting.
    EXPECT_EQ(settings(R"({"v3_compaction_token_limit_ratio": 1})")->v3_compaction_token_limit_ratio, std::optional<double>(1.0));
    EXPECT_EQ(settings(R"({"enable_todo_list": null})")->enable_todo_list, std::nullopt);
    // Each text breaks one rule: 2147483648 is one above the largest 32-bit signed value, -1 is
    // below the range of a count, 10.0 is a fraction form for an integer, "true" is a string, the
    // strategy name is matched by case, and the result settings must be an object whose items are
    // complete.
    for (const char* bad : {R"({"v2_kept_history_token_limit": 2147483648})", R"({"max_duplicated_tool_calls": -1})",
                            R"({"v2_view_file_max_char_size": 10.0})", R"({"enable_todo_list": "true"})",
                            R"({"v3_vond_coder_cumulative_compaction_strategy": "MICRO_COMPACT_ONLY"})",
                            R"({"save_toolcall_result_config": {"Read": [true]}})",
                            R"({"save_toolcall_result_config": []})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(settings(bad));
    }
    EXPECT_EQ(settings(R"({"v3_vond_coder_cumulative_compaction_strategy": "micro_compact_only"})")
                  ->v3_vond_coder_cumulative_compaction_strategy,
              model::CumulativeCompactionStrategy::micro_compact_only);
    auto saved = settings(R"({"save_toolcall_result_config": {"Read": {"enable": true}}})");
    // Stops the test on a failed decode, because the lines after it dereference the result.
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_TRUE(saved->save_toolcall_result_config);
    EXPECT_EQ(saved->save_toolcall_result_config->at("Read").enable, std::optional<bool>(true));
    EXPECT_EQ(saved->save_toolcall_result_config->at("Read").threshold, std::nullopt);
    // An array in place of an item is read as its positional form, so [true] is refused for its
    // length, one element where two are needed, and not for being an array.
    EXPECT_NE(error_of(settings(R"({"save_toolcall_result_config": {"Read": [true]}})"))
                  .find("struct SaveToolcallResultItemConfig with 2 elements"),
              std::string::npos);

    // The positional form holds exactly one element per setting.
    auto nulls = [](std::size_t n) {
        bj::array a;
        for (std::size_t i = 0; i < n; ++i) a.emplace_back(nullptr);
        return bj::value(std::move(a));
    };
    // Null stands for an absent setting in the positional form too, so 120 nulls equal the
    // defaults. A setting added to the struct changes this number and the two lengths around it.
    EXPECT_EQ(*model::model_extra_config_from_value(nulls(120)), model::ModelExtraConfig());
    // One element too few and one too many fail with different messages: 119 reports the length it
    // found, 121 that fewer elements were expected.
    EXPECT_NE(error_of(model::model_extra_config_from_value(nulls(119))).find("invalid length 119, expected struct ModelExtraConfig with 120 elements"),
              std::string::npos)
        << error_of(model::model_extra_config_from_value(nulls(119)));
    EXPECT_NE(error_of(model::model_extra_config_from_value(nulls(121))).find("fewer elements in array"), std::string::npos)
        << error_of(model::model_extra_config_from_value(nulls(121)));
}

TEST(PlanRecordCodecs, SummaryReplyAndKeptUserMessageReadTheirForms) {
    using history_v2::AccumulatedSummary;
    // A member may be left out, but a null is not the same as leaving it out: the summary text and
    // the used flag both refuse it.
    EXPECT_FALSE(json::from_text<AccumulatedSummary>(R"({"summary": null})"));
    EXPECT_FALSE(json::from_text<AccumulatedSummary>(R"({"accumulated_summary_used": null})"));
    EXPECT_FALSE(json::from_text<AccumulatedSummary>(""));
    // Anything but white space after the value is an error, while the spaces around {} further
    // down are accepted.
    EXPECT_FALSE(json::from_text<AccumulatedSummary>("{} x"));
    // The first five elements fit the record's members in order; the sixth is one too many.
    EXPECT_FALSE(json::from_text<AccumulatedSummary>(R"(["s", null, null, null, false, 1])"));
    // Every member has its default: an empty object or a short positional form reads.
    EXPECT_EQ(json::from_text<AccumulatedSummary>(" {} "), AccumulatedSummary{});
    AccumulatedSummary one;
    one.summary = "so far";
    EXPECT_EQ(json::from_text<AccumulatedSummary>(R"(["so far"])"), one);
    // What the history store writes reads back as it was.
    AccumulatedSummary full{"s", "init", 10, 4, true};
    EXPECT_EQ(json::from_text<AccumulatedSummary>(json::to_json_text(full)), full);
    EXPECT_EQ(json::from_text<AccumulatedSummary>(json::to_json_text(one)), one);
    // Members without a value are left out of the written text, while the flag is written even
    // when false. The kept user message at the end of this test does the opposite and writes null.
    EXPECT_EQ(json::to_json_text(one), R"({"summary":"so far","accumulated_summary_used":false})");

    auto reply = json::from_text<PlanItemLLMResponse>(R"({"toolcall": {"name": "view_file"}})");
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(reply->toolcall);
    EXPECT_EQ(reply->toolcall->name, "view_file");
    // A tool call needs no thought or params: the missing ones become an empty string and a JSON
    // null.
    EXPECT_EQ(reply->toolcall->thought, "");
    EXPECT_TRUE(reply->toolcall->params.is_null());
    // The inner array is a tool call in positional form: name, thought, params. The params keep
    // whatever JSON they hold, and a null assistant reads as absent.
    auto params = json::from_text<PlanItemLLMResponse>(R"({"toolcalls": [["a", "t", [1, {"b": 2}]]], "assistant": null})");
    ASSERT_TRUE(params) << params.error().message;
    ASSERT_TRUE(params->toolcalls);
    EXPECT_EQ(bj::serialize(params->toolcalls->at(0).params), R"([1,{"b":2}])");
    // Unlike the summary, the reply takes no short positional form: two elements fail although
    // both are null.
    EXPECT_NE(error_of(json::from_text<PlanItemLLMResponse>("[null, null]"))
                  .find("invalid length 2, expected struct PlanItemLLMResponse with 3 elements"),
              std::string::npos)
        << error_of(json::from_text<PlanItemLLMResponse>("[null, null]"));
    EXPECT_FALSE(json::from_text<PlanItemLLMResponse>(R"({"assistant": "hi"} ]")"));
    EXPECT_FALSE(json::from_text<PlanItemLLMResponse>(R"("hi")"));

    using history_v2::HistoryV2Messages;
    auto none = json::from_text<HistoryV2Messages>(R"({"important_user_message_prompt_section": null})");
    ASSERT_TRUE(none) << none.error().message;
    // A null section means that no message was kept. An empty object, tested below, gives a
    // section that is present with default members.
    EXPECT_FALSE(none->important_user_message_prompt_section);
    auto kept = json::from_text<HistoryV2Messages>(R"({"important_user_message_prompt_section": ["do it", null, "short", null]})");
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_TRUE(kept->important_user_message_prompt_section);
    // The positions are the user's input, the must-keep rules, the response rules and the parent
    // agent's instruction.
    EXPECT_EQ(kept->important_user_message_prompt_section->original_user_input, "do it");
    EXPECT_EQ(kept->important_user_message_prompt_section->response_rules, std::optional<std::string>("short"));
    auto empty = json::from_text<HistoryV2Messages>(R"({"important_user_message_prompt_section": {}})");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->important_user_message_prompt_section, history_v2::ImportantUserMessagePromptSection{});
    auto short_form = json::from_text<HistoryV2Messages>(R"({"important_user_message_prompt_section": ["only input"]})");
    ASSERT_TRUE(short_form) << short_form.error().message;
    EXPECT_EQ(short_form->important_user_message_prompt_section->original_user_input, "only input");
    EXPECT_EQ(short_form->important_user_message_prompt_section->must_keep_rules, std::nullopt);
    // The input is a plain string with a default, so it may be missing but not null. The other
    // members of the section accept null.
    EXPECT_FALSE(json::from_text<HistoryV2Messages>(
        R"({"important_user_message_prompt_section": {"original_user_input": null}})"));
    EXPECT_FALSE(json::from_text<HistoryV2Messages>(R"({"important_user_message_prompt_section": "text"})"));
    // The stored form (every member written, absent ones as null) reads back.
    history_v2::ImportantUserMessagePromptSection section{"do it", std::nullopt, "short", "parent says"};
    const auto stored = json::to_json_text(section);
    EXPECT_EQ(stored, R"({"original_user_input":"do it","must_keep_rules":null,"response_rules":"short",)"
                      R"("parent_agent_instruction":"parent says"})");
    EXPECT_EQ(json::from_text<history_v2::ImportantUserMessagePromptSection>(stored), section);
}

}  // namespace
}  // namespace corvo::plan
