// How tool argument records read: the decoder's messages are what the model is told, so each kind
// of refusal is checked once on a real record, object and array forms alike.
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/tools/init_env.hpp"
#include "domain/toolcall/tools/send_to_command.hpp"
#include "domain/toolcall/tools/view_files.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;

// Decodes the text as T and returns "ok" or the decoder's message, so that accepted and refused
// input fit into one table.
template <class T>
std::string message_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("ok") : r.error().message;
}

TEST(ToolRecords, DecodingMessages) {
    // In array form the length in a message is the index of the first member that is missing and
    // has no default. ["a"] for WriteToFileParams lacks member 1, whereas ["a","x"] reads although
    // the record has 4 members, since the last two are defaulted. An array that is too long gets a
    // message of its own.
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
        // A short array names the position of the first member it lacks without a default, past the defaulted
        // ones: command_type (3) is defaulted, cwd (4) is not.
        {message_of<RunCommandParams>(R"(["ls",null,null])"),
         "invalid length 4, expected struct RunCommandParams with 9 elements"},
        {message_of<WriteToFileParams>(R"(["a"])"), "invalid length 1, expected struct WriteToFileParams with 4 elements"},
        {message_of<WriteToFileParams>(R"(["a","x"])"), "ok"},
    };
    // Compares as far as the expected text goes, so an expectation can leave out the end of a long
    // message. Both texts are printed on failure.
    for (const auto& c : cases) EXPECT_EQ(c.got.substr(0, c.want.size()), c.want) << c.got << " | " << c.want;
    // A parsed value holds each key once, its last value.
    auto parsed = json::from_value<SendToCommandParams>(bj::parse(R"({"text":"a","text":"b"})"));
    ASSERT_TRUE(parsed);
    // The repeat is gone before the record is decoded, so from_value can't refuse it. A repeated
    // key in raw text given to from_text is the duplicate-field error in the table above.
    EXPECT_EQ(parsed->text, "b");
    // Optional members are written as null.
    EXPECT_EQ(json::to_text(json::encode(SendToCommandParams{std::nullopt, 5, "x"})),
              R"({"command_id":null,"wait_ms_after_send":5,"text":"x"})");
}

TEST(ToolRegistry, HoldsTheAgentAndTheIdeDrivenTools) {
    auto registry = tool_registry();
    // A registry that failed to build ends the test here, before it is dereferenced.
    ASSERT_TRUE(registry) << registry.error().display();
    for (const char* name :
         {"todo_write", "agent_finish", "run_agent", "response_to_user", "no_need_execute", "condense_shallow_memento",
          "manage_core_memory", "open_preview", "get_preview_console_logs", "send_to_command", "init_env",
          "deploy_to_remote", "supabase_get_project", "supabase_get_tables", "supabase_apply_migration",
          "stripe_get_config", "get_llm_config", "browser_navigate", "browser_navigate_back", "browser_tabs",
          "browser_snapshot", "browser_take_screenshot", "browser_click", "browser_hover", "browser_type",
          "browser_select_option", "browser_press_key", "browser_get_attribute", "browser_scroll",
          "browser_console_messages", "browser_network_requests", "browser_wait_for"}) {
        // The name is looked up, then the found tool's enum value is turned back into text. Both
        // directions have to agree, so a tool registered under another tool's name or with the
        // wrong enum value fails the comparison.
        auto tool = (*registry)->find(name);
        ASSERT_TRUE(tool) << name;
        EXPECT_EQ(tool_name_text(tool->definition().tool), name);
    }
    // A name that no tool was registered under is not found, even when it shares its prefix with
    // many that were.
    EXPECT_FALSE((*registry)->find("browser_lock"));
}

// The view records: line fields left out read as -1, never as 0; a null is not a number.
TEST(ViewRecords, DefaultsNullsRangesAndArrays) {
    // The path is the one member without a default, which is why the empty array is refused in the
    // table below.
    auto only_path = json::from_text<ViewFileParams>(R"({"file_path":"a"})");
    ASSERT_TRUE(only_path) << only_path.error().message;
    EXPECT_EQ(only_path->start_line, -1);
    EXPECT_EQ(only_path->end_line, -1);
    EXPECT_EQ(only_path->start_line_one_indexed, -1);
    EXPECT_EQ(only_path->end_line_one_indexed_inclusive, -1);
    EXPECT_EQ(only_path->end_line_one_indexed, -1);
    EXPECT_FALSE(only_path->read_entire_file);
    // Array elements fill the members in the record's order, so 10 and 20 land in start_line and
    // end_line and not in the one-indexed fields. The array may stop early because the remaining
    // members have defaults.
    auto positional = json::from_text<ViewFileParams>(R"(["a",10,20])");
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(positional->start_line, 10);
    EXPECT_EQ(positional->end_line, 20);
    EXPECT_EQ(positional->start_line_one_indexed, -1);
    // Written in the record's order: the inclusive end before the exclusive one.
    EXPECT_EQ(json::to_text(json::encode(*positional)),
              R"({"file_path":"a","start_line":10,"end_line":20,"start_line_one_indexed":-1,)"
              R"("end_line_one_indexed_inclusive":-1,"end_line_one_indexed":-1,"read_entire_file":false})");
    // The lowest 32-bit value still fits. 2147483648 in the table below is one above the highest,
    // 2147483647, and is refused instead of wrapping round to a negative line.
    auto lowest = json::from_text<ViewFileParams>(R"({"file_path":"a","start_line":-2147483648})");
    ASSERT_TRUE(lowest) << lowest.error().message;
    EXPECT_EQ(lowest->start_line, INT32_MIN);

    // Absent and null are judged per member. start_line may be left out but not be null; max_depth
    // may be either. In an array max_depth has to hold its place: ["d",null] reads and ["d"]
    // doesn't. The results are stricter than the parameters: line_num can't be missing or
    // negative, and the failure record needs its start_line.
    struct Case {
        std::string got;
        bool ok;
    } cases[] = {
        {message_of<ViewFileParams>(R"({"file_path":"a","start_line":null})"), false},
        {message_of<ViewFileParams>(R"({"file_path":"a","start_line":2147483648})"), false},
        {message_of<ViewFileParams>("[]"), false},
        {message_of<ViewFileResult>(R"({"file_path":"a","content":"x","line_num":3,"start_line_one_indexed":1,)"
                                    R"("end_line_one_indexed_inclusive":3})"), true},
        {message_of<ViewFileResult>(R"({"file_path":"a","content":"x","start_line_one_indexed":1,)"
                                    R"("end_line_one_indexed_inclusive":3})"), false},
        {message_of<ViewFileResult>(R"({"file_path":"a","content":"x","line_num":-1,"start_line_one_indexed":1,)"
                                    R"("end_line_one_indexed_inclusive":3})"), false},
        {message_of<ViewFileFailureResult>(R"({"file_path":"a","start_line":1,"end_line":2,"error_message":"e"})"), true},
        {message_of<ViewFileFailureResult>(R"({"file_path":"a","end_line":2,"error_message":"e"})"), false},
        {message_of<ViewFolderParams>(R"({"dir_path":"d"})"), true},
        {message_of<ViewFolderParams>(R"({"dir_path":"d","max_depth":null})"), true},
        {message_of<ViewFolderParams>(R"(["d",null])"), true},
        {message_of<ViewFolderParams>(R"(["d"])"), false},
        {message_of<ViewFolderParams>(R"({"dir_path":"d","max_depth":-1})"), false},
        {message_of<ViewFilesParams>(R"({"files":[]})"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got == "ok", c.ok) << c.got;
    EXPECT_EQ(message_of<ViewFilesParams>("{}"), "missing field `files`");
    auto result = json::from_text<ViewFileResult>(
        R"({"file_path":"a","content":"x","line_num":3,"start_line_one_indexed":1,"end_line_one_indexed_inclusive":3})");
    ASSERT_TRUE(result);
    // A result written without these two members still reads, as not truncated and with an empty
    // outline.
    EXPECT_FALSE(result->truncated);
    EXPECT_EQ(result->outline, "");
}

// The editing tools' arguments: an instruction may be left out; a bad block or path fails the whole record.
TEST(EditRecords, OptionalKeysAndWholeRecordFailures) {
    // Optional keys can be left out of an object but not out of an array: ApplyPatchParams reads
    // from {} and not from ["p"], which is one element short of its 2. Inside a list one bad
    // element fails the record as a whole, so a block without new_str or a path that is a number
    // never yields a partly filled list.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {message_of<ShowDiffParams>(R"({"file_path":"a","replace_blocks":[]})"), "ok"},
        {message_of<ShowDiffFcParams>(R"({"file_path":"a","old_str":"x","new_str":"y"})"), "ok"},
        {message_of<ShowDiffFcParams>(R"({"file_path":"a","new_str":"y"})"), "missing field `old_str`"},
        {message_of<ApplyPatchParams>("{}"), "ok"},
        {message_of<ApplyPatchParams>(R"({"input":"p"})"), "ok"},
        {message_of<ApplyPatchParams>(R"(["p"])"), "invalid length 1, expected struct ApplyPatchParams with 2 elements"},
        {message_of<EditFileUpdateParams>(R"({"file_path":"a","replace_blocks":[]})"), "ok"},
        {message_of<EditFileUpdateParams>(R"({"file_path":"a","replace_blocks":[{"old_str":"x"}]})"), "missing field `new_str`"},
        {message_of<DeleteFileParams>(R"({"file_paths":[]})"), "ok"},
        {message_of<DeleteFileParams>(R"({"file_paths":["a",1]})"), "invalid type: integer"},
        {message_of<TodoWriteParams>(R"({"todos":[],"merge":null})"), "ok"},
        {message_of<TodoWriteParams>("{}"), "missing field `todos`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.substr(0, c.want.size()), c.want) << c.got << " | " << c.want;
    auto show = json::from_text<ShowDiffParams>(R"({"file_path":"a","replace_blocks":[]})");
    ASSERT_TRUE(show);
    // Left out on reading, the instruction is absent, and writing adds it as null. The written
    // text therefore differs from the text that was read.
    EXPECT_FALSE(show->instruction);
    EXPECT_EQ(json::to_text(json::encode(*show)), R"({"file_path":"a","replace_blocks":[],"instruction":null})");
    auto todos = json::from_text<TodoWriteParams>(R"({"todos":[]})");
    ASSERT_TRUE(todos);
    EXPECT_EQ(json::to_text(json::encode(*todos)), R"({"todos":[],"merge":null,"summary":null})");
}


// Records two areas share, read as their owner gives them and written in that form, while what the
// other form wrote still reads.
TEST(SharedToolRecords, PresenceRulesOfTheOwnersForm) {
    namespace v3 = agent_v3::tools;
    // Required means that the key must be there, even for an empty list. A nested record is
    // checked by its own rules: products may be null, but once it is an object it needs
    // changed_docs.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        // can_show_diff may be missing or null; a stored result without it reads back
        {message_of<v3::EditResult>(R"({"edit_change":{"file_path":"a","old_content":"","new_content":"","old_string":"",)"
                                    R"("new_string":"","diff_info":{"delete_line_count":0,"insert_line_count":0}},"changes":[]})"),
         "ok"},
        {message_of<v3::MultiEditResult>(R"({"file_path":"a","edits":[],"changes":[],"can_show_diff":null})"), "ok"},
        {message_of<v3::MultiEditResult>(R"({"file_path":"a","edits":[]})"), "missing field `changes`"},
        // file_paths is required; explanation is not
        {message_of<v3::NotifyUserParams>(R"({"explanation":"x"})"), "missing field `file_paths`"},
        {message_of<v3::NotifyUserParams>(R"({"file_paths":[]})"), "ok"},
        // products may be missing or null; summary may not
        {message_of<v3::FinishData>(R"({"summary":"s"})"), "ok"},
        {message_of<v3::FinishData>(R"({"summary":"s","products":null})"), "ok"},
        {message_of<v3::FinishData>(R"({"products":null})"), "missing field `summary`"},
        {message_of<v3::FinishData>(R"({"summary":"s","products":{"previews":[]}})"), "missing field `changed_docs`"},
        // a file result's change data: both members may be missing
        {message_of<OptionFileToolcallData>("{}"), "ok"},
        {message_of<OptionFileToolcallData>(R"({"changes":null,"can_show_diff":null})"), "ok"},
        {message_of<OptionFileToolcallData>(R"({"changes":[{"file_path":"a","file_action":"added"}]})"), "ok"},
        {message_of<OptionFileToolcallData>(R"({"can_show_diff":"yes"})"), "invalid type"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.substr(0, c.want.size()), c.want) << c.got << " | " << c.want;

    v3::MultiEditResult multi;
    multi.file_path = "a";
    // can_show_diff is written even while unset, and so are the empty lists. For changes this
    // matters, since a record without it fails to read in the table above.
    EXPECT_EQ(json::to_text(json::encode(multi)), R"({"file_path":"a","edits":[],"changes":[],"can_show_diff":null})");
    multi.can_show_diff = true;
    EXPECT_EQ(json::to_text(json::encode(multi)), R"({"file_path":"a","edits":[],"changes":[],"can_show_diff":true})");
    // An absent explanation leaves no key at all, whereas the absent products below are written as
    // null. Each record keeps its own form, so changing one rule for both would break a stored
    // text.
    EXPECT_EQ(json::to_text(json::encode(v3::NotifyUserParams{{"a.md"}, std::nullopt})), R"({"file_paths":["a.md"]})");
    EXPECT_EQ(json::to_text(json::encode(v3::FinishData{"s", std::nullopt})), R"({"summary":"s","products":null})");
    const auto none = json::from_text<v3::FinishData>(R"({"summary":"s"})");
    ASSERT_TRUE(none);
    // Missing products stay absent and don't turn into an empty object.
    EXPECT_FALSE(none->products);
    const auto empty = json::from_text<OptionFileToolcallData>("{}");
    ASSERT_TRUE(empty);
    // Both members stay unset, so a caller can tell missing change data from an empty list of
    // changes, and a missing answer about the diff from false.
    EXPECT_FALSE(empty->changes);
    EXPECT_FALSE(empty->can_show_diff);
}

}  // namespace
}  // namespace corvo::toolcall
