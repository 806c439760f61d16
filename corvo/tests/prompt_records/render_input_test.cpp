/*
 * Checks how the prompt input records turn into JSON and back: key order, which keys may be
 * absent, the wording of read errors, and a full round trip. Small helpers build an accepted text
 * for a record and splice extra members into it, so that a case shows just what it changes.
 * Writing tests compare exact text, because key order is part of the expected output, while the
 * table of reading cases looks for a fragment of the error. Optional fields are lenient on input
 * and explicit on output: an absent one reads as empty, yet is written back as null or []. The
 * last test covers the separate user input record of the plan namespace.
 */
#include "domain/records/plan/agent_task_user_input.hpp"
#include "domain/prompt/render_input.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::prompt {
namespace {

namespace bj = boost::json;

// Folds both outcomes of a read into one string, so that a single table can list accepted and
// rejected texts side by side. The decoded value is dropped; tests that need it call from_text
// themselves.
template <class T>
std::string input_read_error(const std::string& text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("read") : r.error().message;
}

// Boost.JSON objects iterate in insertion order, so the result shows the order in which the writer
// added the keys. as_object throws when the value is not an object.
std::vector<std::string> keys_of(const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

// Spliced into the texts below, so these tests neither repeat the keys of an empty context nor
// need editing when that record gains one.
const std::string empty_context = json::to_json_text(context::Context{});

// Holds the seven keys a user input cannot do without; the other eight are left out on purpose.
// The extra text lands after the last member, so it must be empty or start with its own comma,
// such as ,"hash_files":null.
std::string user_input_with(const std::string& extra) {
    return R"({"workspace_contexts":[],"hash_codes":[],"user_input":"hi","unittest_target":[],"hash_webs":[],)"
           R"("hash_code_browser_selections":[],"hash_log_messages":[])" +
           extra + "}";
}

// Gives eight of the ten keys of a turn and omits user_input and assistant_response_extra, the two
// that may be absent. As above, extra text needs a leading comma.
std::string turn_with(const std::string& extra) {
    return R"({"turn":1,"assistant_response":"","is_cropped_last_time":false,"last_rendering_token_count":0,)"
           R"("last_rendering_token_limit":0,"rendered_token_count":0,"rendered_token_limit":0,"session_id":"s")" +
           extra + "}";
}

// Gives every key except multi_content. Since current_turn is already here, a case that passes
// another current_turn produces a repeated key, which the reader must reject.
std::string render_input_with(const std::string& extra) {
    return R"({"variables":{},"context":)" + empty_context +
           R"(,"history":{"conversations":[]},"response_schema":"","user_input":"","toolcall_history":[],)"
           R"("intent_name":"","current_turn":1,"token_usage_variable_keys":[])" +
           extra + "}";
}

TEST(RenderInput, AnEmptyInputWritesAllTenKeys) {
    bj::value v = serialize_render_input(RenderInput{});
    // Vector equality compares position as well as content, so a reordered key fails here just as
    // a missing one does.
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"variables", "context", "history", "response_schema", "user_input",
                                                    "toolcall_history", "multi_content", "intent_name", "current_turn",
                                                    "token_usage_variable_keys"}));
    EXPECT_EQ(json::to_text(v), R"({"variables":{},"context":)" + empty_context +
                                    R"(,"history":{"conversations":[]},"response_schema":"","user_input":"",)"
                                    R"("toolcall_history":[],"multi_content":[],"intent_name":"","current_turn":0,)"
                                    R"("token_usage_variable_keys":[]})");
}

TEST(RenderInput, TurnsUserInputsAndToolCallsWriteEveryKey) {
    ChatTurn bare;
    bare.turn = -2;
    // Negative numbers are used to show that these counters are signed and keep their sign in the
    // output.
    bare.rendered_token_limit = -7;
    bare.session_id = "s";
    ChatTurn with_extra = bare;
    // A record that is present but empty must stay distinct from an absent one: this turn writes
    // {"changed_codes":[]}, while bare writes null for the same key.
    with_extra.assistant_response_extra = AssistantResponseExtra{};

    UserInput no_lint;
    no_lint.user_input = "q";
    UserInput empty_lint = no_lint;
    // An engaged but empty list writes [], whereas the unset list in no_lint writes null.
    // Collapsing the two would lose whether a list was given at all.
    empty_lint.lint_errors = std::vector<context::Diagnostic>{};
    empty_lint.lint_error_flag = true;

    // The empty braces leave the result at its defaults, which write the status as "success" and
    // the unset members as null. params takes any JSON value: an array here, a plain string in the
    // next item.
    ToolcallHistoryItem call{"c1", "read_file", "why", bj::array{1, "a"}, {}, std::nullopt};
    ToolcallHistoryItem texted{"c2", "grep", "", bj::value("plain"), {}, "found"};
    texted.result.status = framework::tool::ToolcallStatus::failed;
    texted.result.error_message = "no";

    // The thirteen keys both user inputs share, in written order. The text ends in a comma because
    // each case appends the two lint keys and the closing brace, which makes fifteen.
    const std::string user_input_keys =
        R"({"workspace_contexts":[],"hash_files":[],"hash_codes":[],"selected_code_snippets":[],"current_file":null,)"
        R"("user_input":"q","multi_content":[],"unittest_target":[],"terminal_selections":[],"document_contexts":[],)"
        R"("hash_webs":[],"hash_code_browser_selections":[],"hash_log_messages":[],)";
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {json::to_json_text(bare),
         R"({"turn":-2,"user_input":null,"assistant_response":"","assistant_response_extra":null,)"
         R"("is_cropped_last_time":false,"last_rendering_token_count":0,"last_rendering_token_limit":0,)"
         R"("rendered_token_count":0,"rendered_token_limit":-7,"session_id":"s"})"},
        {json::to_text(json::encode(with_extra).at("assistant_response_extra")), R"({"changed_codes":[]})"},
        {json::to_json_text(AssistantResponseExtra{{{"a.cpp", "@@ -1 +1 @@"}}}),
         R"({"changed_codes":[{"file_path":"a.cpp","diff":"@@ -1 +1 @@"}]})"},
        {json::to_json_text(no_lint), user_input_keys + R"("lint_error_flag":null,"lint_errors":null})"},
        {json::to_json_text(empty_lint), user_input_keys + R"("lint_error_flag":true,"lint_errors":[]})"},
        {json::to_json_text(Message{"user", "write a test", {}}),
         R"({"role":"user","content":"write a test","multi_content":[]})"},
        {json::to_json_text(call),
         R"({"id":"c1","name":"read_file","explanation":"why","params":[1,"a"],"result":{"status":"success",)"
         R"("error_message":"","data":null,"render":null,"is_truncated":null,"interrupt":null,"images":null},)"
         R"("result_str":null})"},
        {json::to_json_text(texted),
         R"({"id":"c2","name":"grep","explanation":"","params":"plain","result":{"status":"failed",)"
         R"("error_message":"no","data":null,"render":null,"is_truncated":null,"interrupt":null,"images":null},)"
         R"("result_str":"found"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    RenderInput input;
    input.current_turn = -1;
    input.history.conversations = {bare, with_extra};
    auto printed = json::to_text(serialize_render_input(input));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(printed.rfind(R"({"variables":)", 0), 0u);
    // The closing brace is part of the fragment, which pins token_usage_variable_keys as the last
    // key after current_turn.
    EXPECT_NE(printed.find(R"("current_turn":-1,"token_usage_variable_keys":[]})"), std::string::npos);
}

TEST(RenderInput, ReadingAcceptsAndRejectsAsTheRecordsSay) {
    struct Case {
        std::string got;
        std::string want;  // "read", or a fragment of the error
    };
    // Errors come in reading order. A bad value is reported as soon as it is met, so
    // {"variables":{"a":1}} complains about the integer and not about the missing context. Missing
    // fields are checked after that, and the first required one in record order is named:
    // {"turn":1} skips the optional user_input and reports assistant_response. Arrays are read by
    // position, so [1,null] fails for having 2 of 10 elements. Unknown keys are skipped, and
    // 2147483648 is one more than an i32 can hold.
    const std::vector<Case> cases = {
        {input_read_error<RenderInput>(render_input_with("")), "read"},
        {input_read_error<RenderInput>(render_input_with(R"(,"multi_content":[])")), "read"},
        {input_read_error<RenderInput>(render_input_with(R"(,"multi_content":null)")), "invalid type: null, expected a sequence"},
        {input_read_error<RenderInput>(render_input_with(R"(,"current_turn":2)")), "duplicate field `current_turn`"},
        {input_read_error<RenderInput>(R"({"variables":{},"context":)" + empty_context + "}"), "missing field `history`"},
        {input_read_error<RenderInput>(render_input_with(R"(,"variables2":5)")), "read"},
        {input_read_error<RenderInput>(R"({"variables":{"a":1}})"), "invalid type: integer `1`, expected a string"},
        {input_read_error<RenderInput>(R"({"variables":{},"context":{}})"), "missing field `hash_files`"},
        {input_read_error<History>("{}"), "missing field `conversations`"},
        {input_read_error<ChatTurn>(turn_with("")), "read"},
        {input_read_error<ChatTurn>(turn_with(R"(,"user_input":null,"assistant_response_extra":null)")), "read"},
        {input_read_error<ChatTurn>("[1,null]"), "invalid length 2, expected struct ChatTurn with 10 elements"},
        {input_read_error<ChatTurn>(R"({"turn":2147483648})"), "invalid value: integer `2147483648`, expected i32"},
        {input_read_error<ChatTurn>(R"({"turn":1})"), "missing field `assistant_response`"},
        {input_read_error<ChatTurn>(turn_with(R"(,"user_input":{})")), "missing field `workspace_contexts`"},
        {input_read_error<ChatTurn>(turn_with(R"(,"assistant_response_extra":{})")), "missing field `changed_codes`"},
        {input_read_error<UserInput>(user_input_with("")), "read"},
        {input_read_error<UserInput>(R"({"workspace_contexts":[],"user_input":"hi"})"), "missing field `hash_codes`"},
        {input_read_error<UserInput>(R"({"workspace_contexts":[],"hash_codes":[],"user_input":"hi","hash_webs":[]})"),
         "missing field `unittest_target`"},
        {input_read_error<UserInput>(R"({"workspace_contexts":[],"hash_codes":[],"user_input":"hi","unittest_target":[]})"),
         "missing field `hash_webs`"},
        {input_read_error<UserInput>(user_input_with(R"(,"hash_files":null)")), "invalid type: null, expected a sequence"},
        {input_read_error<UserInput>(user_input_with(R"(,"lint_error_flag":null,"lint_errors":null,"current_file":null)")),
         "read"},
        {input_read_error<UserInput>(R"({"workspace_contexts":[],"hash_codes":[],"user_input":"hi","unittest_target":[],)"
                              R"("hash_webs":[{"title":"t"}],"hash_code_browser_selections":[],"hash_log_messages":[]})"),
         "read"},  // a web reference's keys may all be missing
        {input_read_error<UserInput>("[[],[],[]]"), "invalid length 3, expected struct UserInput with 15 elements"},
        {input_read_error<Message>(R"({"role":"user","content":"c"})"), "read"},
        {input_read_error<Message>(R"({"role":"user"})"), "missing field `content`"},
        {input_read_error<CodeChange>(R"({"file_path":"a"})"), "missing field `diff`"},
        {input_read_error<ToolcallHistoryItem>(R"({"id":"c","name":"n","explanation":"","params":null,"result":{"status":"success","error_message":""}})"),
         "read"},
        {input_read_error<ToolcallHistoryItem>(R"({"id":"c","name":"n","explanation":"","result":{"status":"success","error_message":""}})"),
         "missing field `params`"},
        {input_read_error<ToolcallHistoryItem>(R"({"id":"c","name":"n","explanation":"","params":{}})"), "missing field `result`"},
    };
    // The wanted text need only occur somewhere in the message, so anything the reader adds around
    // it does not break a case. The streamed text shows both sides on failure.
    for (const auto& c : cases) EXPECT_NE(c.got.find(c.want), std::string::npos) << c.got << " / want: " << c.want;
}

// Absent keys are filled in on reading, so writing a record back gives more keys than the text it
// came from.
TEST(RenderInput, MissingOptionalsReadEmptyAndWriteBackInFull) {
    auto turn = json::from_text<ChatTurn>(turn_with(""));
    // The fatal form of the check ends the test here, before the lines below dereference a result
    // that holds no value.
    ASSERT_TRUE(turn);
    EXPECT_FALSE(turn->user_input);
    EXPECT_TRUE(json::encode(*turn).at("user_input").is_null());

    auto user = json::from_text<UserInput>(user_input_with(""));
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->hash_files.empty());
    EXPECT_EQ(json::to_text(json::encode(*user).at("hash_files")), "[]");

    // The array form carries no names, so each value is matched by its position in the record: -1
    // is the turn, the fifth value is the cropped flag and -5 the last rendering token count.
    // Moving a field in the record changes what such a text means.
    auto negative = json::from_text<ChatTurn>(R"([-1,null,"",null,true,-5,6,7,8,"s"])");
    ASSERT_TRUE(negative) << negative.error().message;
    EXPECT_EQ(negative->turn, -1);
    EXPECT_EQ(negative->last_rendering_token_count, -5);
    EXPECT_TRUE(negative->is_cropped_last_time);
}

// Fills nested records with a mix of set and unset optionals, so that a field dropped by either
// the writer or the reader shows up as an inequality.
TEST(RenderInput, WhatIsSerialisedAndPrintedReadsBackUnchanged) {
    RenderInput input;
    input.variables = {{"plan_mode_triggered", "true"}, {"brand", "x"}, {"locale", "en"}};
    input.context.hash_folder_paths = std::vector<std::string>{"src"};
    input.context.lint_error_flag = true;
    input.response_schema = "{}";
    input.user_input = "fix it";
    input.intent_name = "edit_code";
    input.current_turn = 3;
    input.token_usage_variable_keys = {"history", "context"};
    input.multi_content = {context::Multimedia{"image", "b64", 10, 20, "r", true}};

    UserInput user;
    user.workspace_contexts.emplace_back().text = context::TextVariable{"t", 1, 2, "c", "p"};
    // Unset members are written as null and must come back unset, not as zero or an empty string.
    user.hash_files = {context::FileVariable{"f", std::nullopt, std::nullopt, std::nullopt, "p", std::nullopt, std::nullopt}};
    user.current_file = context::CodeCurrentEditor{"a", "b", 1, {1, 2}, {3, 4}, {}, {}};
    user.user_input = "first question";
    user.unittest_target = {Message{"user", "t", {context::Multimedia{"image", "d", 1, 1, "i", false}}}};
    user.terminal_selections = {context::TerminalSelection{"ls", {"a"}, 1, 1}};
    user.document_contexts = {context::ExternalDocument{"t", "u", "c", {}}};
    user.hash_webs = {web_search::SearchReference{"t", "l", {"s"}, "c", "f", "d", "ctx"}};
    user.hash_code_browser_selections = {context::BrowserCodeVariable{std::nullopt, "a", "<a/>", {}}};
    user.hash_log_messages = {context::LogMessageVariable{"s", {}, std::nullopt}};
    // An engaged false must survive as false; reading it back as unset would make the final
    // comparison fail.
    user.lint_error_flag = false;
    user.lint_errors = std::vector<context::Diagnostic>{{{1, 1, 1, 2}, "m", 1, std::nullopt, std::nullopt, std::nullopt}};

    ChatTurn first{1, user, "answer", AssistantResponseExtra{{{"a.cpp", "diff"}}}, true, 10, 20, 30, 40, "s1"};
    // The second turn leaves both optionals unset where the first sets them, so one history covers
    // both shapes.
    ChatTurn second{2, std::nullopt, "", std::nullopt, false, 0, 0, 0, 0, "s1"};
    input.history.conversations = {first, second};

    ToolcallHistoryItem call{"c1", "read_file", "look", bj::object{{"path", "a"}}, {}, "text"};
    call.result.data = bj::object{{"content", "x"}};
    call.result.is_truncated = false;
    input.toolcall_history = {call};

    // The tree is kept beside its printed text, so that the record read back can be compared first
    // as a record and then as JSON.
    const bj::value v = serialize_render_input(input);
    const std::string printed = json::to_text(v);
    auto back = parse_render_input(printed);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, input);
    // Encoding the parsed record again also covers a difference that the record's own equality
    // might not look at.
    EXPECT_EQ(serialize_render_input(*back), v);

    // Inside each turn `turn` comes first and `session_id` last.
    const auto& turn = v.at("history").at("conversations").at(0).as_object();
    EXPECT_EQ(turn.begin()->key(), "turn");
    EXPECT_EQ(std::prev(turn.end())->key(), "session_id");

    // The whole text must be a single document: one stray character after the closing brace makes
    // the read fail.
    EXPECT_FALSE(parse_render_input(printed + "x"));
}

TEST(AgentTaskUserInput, WrittenAsIdAndPartsInOrder) {
    EXPECT_EQ(json::to_json_text(plan::UserInput{}), R"({"id":"","messages":[]})");
    // Parts of different types share one list. Each is written with its type first, which tells a
    // reader which member follows, and the list order is kept.
    plan::UserInput input{"u1", {chat::TextPart{"hi"}, chat::ImagePart{"img-1"}}};
    EXPECT_EQ(json::to_json_text(input),
              R"({"id":"u1","messages":[{"type":"text","text_content":"hi"},{"type":"image","image_id":"img-1"}]})");
}

}  // namespace
}  // namespace corvo::prompt
