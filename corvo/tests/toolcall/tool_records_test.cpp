// How tool argument records read: the decoder's messages are what the model is told, so each kind
// of refusal is checked once on a real record, object and array forms alike.
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/tools/init_env.hpp"
#include "domain/toolcall/tools/send_to_command.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;

template <class T>
std::string message_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("ok") : r.error().message;
}

TEST(ToolRecords, DecodingMessages) {
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {message_of<ViewFileParams>(R"({"file_path":"a","other":[1,{"x":2}]})"), "ok"},
        {message_of<EditFileRenameParams>("{}"), "missing field `file_path`"},
        {message_of<SendToCommandParams>(R"({"command_id":"c","text":"a","text":"b"})"), "duplicate field `text`"},
        {message_of<ViewFilesParams>("[]"), "invalid length 0, expected struct ViewFilesParams with 1 element"},
        {message_of<InitEnvParams>(R"(["node"])"), "invalid length 1, expected struct InitEnvParams with 2 elements"},
        {message_of<EditFileRenameParams>(R"(["a"])"), "invalid length 1, expected struct EditFileRenameParams with 2 elements"},
        {message_of<EditFileRenameParams>(R"(["a","b","c"])"), "invalid length 3, expected fewer elements in array"},
        {message_of<FinishParams>(R"("done")"), "invalid type: string \"done\", expected struct FinishParams"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.substr(0, c.want.size()), c.want) << c.got << " | " << c.want;
    // A parsed value holds each key once, its last value.
    auto parsed = json::from_value<SendToCommandParams>(bj::parse(R"({"text":"a","text":"b"})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text, "b");
    // Optional members are written as null.
    EXPECT_EQ(json::to_text(json::encode(SendToCommandParams{std::nullopt, 5, "x"})),
              R"({"command_id":null,"wait_ms_after_send":5,"text":"x"})");
}

TEST(ToolRegistry, HoldsTheAgentAndTheIdeDrivenTools) {
    auto registry = tool_registry();
    ASSERT_TRUE(registry) << registry.error().display();
    for (const char* name :
         {"todo_write", "agent_finish", "run_agent", "response_to_user", "no_need_execute", "condense_shallow_memento",
          "manage_core_memory", "open_preview", "get_preview_console_logs", "send_to_command", "init_env",
          "deploy_to_remote", "supabase_get_project", "supabase_get_tables", "supabase_apply_migration",
          "stripe_get_config", "get_llm_config", "browser_navigate", "browser_navigate_back", "browser_tabs",
          "browser_snapshot", "browser_take_screenshot", "browser_click", "browser_hover", "browser_type",
          "browser_select_option", "browser_press_key", "browser_get_attribute", "browser_scroll",
          "browser_console_messages", "browser_network_requests", "browser_wait_for"}) {
        auto tool = (*registry)->find(name);
        ASSERT_TRUE(tool) << name;
        EXPECT_EQ(tool_name_text(tool->definition().tool), name);
    }
    EXPECT_FALSE((*registry)->find("browser_lock"));
}

}  // namespace
}  // namespace corvo::toolcall
