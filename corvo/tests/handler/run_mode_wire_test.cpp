// The three records that carry a tool call's run-mode facts keep their wire forms: the facts sit
// among each record's own keys, in place, written as null or left out by the holder's own rule.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"
#include "domain/agent_v3/types/tool_call_model.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/run_policy/manual_confirm.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;

// Reads the text, checks the facts landed in the held record, and writes it back byte for byte
// (both through the value and through the direct text writer).
template <class T>
void expect_round_trip(const std::string& text, const std::optional<std::string>& now_run_mode,
                       const std::optional<std::vector<std::string>>& hit_red_list) {
    auto read = json::from_text<T>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(read->run_mode_info.now_run_mode, now_run_mode) << text;
    EXPECT_EQ(read->run_mode_info.hit_red_list, hit_red_list) << text;
    EXPECT_EQ(json::to_json_text(*read), text);
    EXPECT_EQ(json::encoded_text(*read), text);
}

TEST(RunModeWire, EachHolderWritesTheFactsInItsOwnPlace) {
    using Strings = std::vector<std::string>;
    const std::string confirm_full =
        R"({"confirm_status":"unconfirmed","auto_confirm":false,"run_mode":"whitelist",)"
        R"("running_command_list":["ls"],"block_level":"redlist","block_command_list":["rm a"],)"
        R"("run_mode_version":"v2","sandbox_status":"available","sandbox_recovery_type":"auto",)"
        R"("sandbox_config_command":"cfg","hit_red_list":["rm a"],"hit_black_list":["dd"],"now_run_mode":"manual"})";
    const std::string confirm_bare =
        R"({"confirm_status":"confirmed","auto_confirm":true,"run_mode":null,"running_command_list":null,)"
        R"("block_level":null,"block_command_list":null,"run_mode_version":null,"sandbox_status":null,)"
        R"("sandbox_recovery_type":null,"sandbox_config_command":null,"hit_red_list":null,"hit_black_list":null,)"
        R"("now_run_mode":null})";
    expect_round_trip<chat::MessageConfirmInfo>(confirm_full, "manual", Strings{"rm a"});
    expect_round_trip<chat::MessageConfirmInfo>(confirm_bare, std::nullopt, std::nullopt);

    const std::string verdict_full =
        R"({"need_manual_confirm":true,"manual_confirm_reason":"in_red_list","run_mode":"whitelist",)"
        R"("running_command_list":["ls"],"block_level":"redlist","block_command_list":["rm a"],)"
        R"("run_mode_version":"v2","sandbox_status":"available","sandbox_recovery_type":"auto",)"
        R"("sandbox_config_command":"cfg","hit_red_list":["rm a"],"hit_black_list":["dd"],"now_run_mode":"manual"})";
    expect_round_trip<run_policy::ManualConfirmInfo>(verdict_full, "manual", Strings{"rm a"});
    // The verdict leaves absent members out.
    expect_round_trip<run_policy::ManualConfirmInfo>(R"({"need_manual_confirm":false,"now_run_mode":"in_sandbox"})",
                                                     "in_sandbox", std::nullopt);

    const std::string call_full =
        R"({"id":"c1","name":"run_command","params":{"command":"rm a"},"state":"PendingConfirmation",)"
        R"("thought":null,"created_by":"agent","model_toolcall_id":"call_1","agent_run_id":"r1","meta":null,)"
        R"("run_mode":"whitelist","running_command_list":["ls"],"block_level":"redlist",)"
        R"("block_command_list":["rm a"],"run_mode_version":"v2","sandbox_status":"available",)"
        R"("sandbox_recovery_type":"auto","sandbox_config_command":"cfg","hit_red_list":["rm a"],)"
        R"("hit_black_list":["dd"],"now_run_mode":"manual"})";
    const std::string call_bare =
        R"({"id":"c2","name":"Read","params":null,"state":"Running","thought":null,"created_by":"",)"
        R"("model_toolcall_id":"","agent_run_id":null,"meta":null,"run_mode":null,"running_command_list":null,)"
        R"("block_level":null,"block_command_list":null,"run_mode_version":null,"sandbox_status":null,)"
        R"("sandbox_recovery_type":null,"sandbox_config_command":null,"hit_red_list":null,"hit_black_list":null,)"
        R"("now_run_mode":null})";
    expect_round_trip<agent_v3::ToolCallModel>(call_full, "manual", Strings{"rm a"});
    expect_round_trip<agent_v3::ToolCallModel>(call_bare, std::nullopt, std::nullopt);
}

TEST(RunModeWire, TheVerdictsFactsReachTheStoredConfirmationUnchanged) {
    auto verdict = json::from_text<run_policy::ManualConfirmInfo>(
        R"({"need_manual_confirm":true,"run_mode":"alwaysAsk","block_level":"redlist","hit_black_list":[]})");
    ASSERT_TRUE(verdict) << verdict.error().message;
    chat::MessageConfirmInfo stored{"unconfirmed", false, verdict->run_mode_info};
    EXPECT_EQ(json::to_json_text(stored),
              R"({"confirm_status":"unconfirmed","auto_confirm":false,"run_mode":"alwaysAsk",)"
              R"("running_command_list":null,"block_level":"redlist","block_command_list":null,)"
              R"("run_mode_version":null,"sandbox_status":null,"sandbox_recovery_type":null,)"
              R"("sandbox_config_command":null,"hit_red_list":null,"hit_black_list":[],"now_run_mode":null})");
}

}  // namespace
