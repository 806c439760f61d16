// The pure rules of the client-rendered loop: request scenes, reply parsing, call ids, the guard
// against repeated calls, the user prompt sections and the tool result messages.
#include "domain/plan/client_loop/patch_items.hpp"
#include "domain/plan/client_loop/reply_parsing.hpp"
#include "domain/plan/client_loop/tool_messages.hpp"
#include "domain/plan/client_loop/turn_rules.hpp"

#include <gtest/gtest.h>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
using agent_v3::AgentType;
using model::AgentScene;

// Checks the pure functions of the client loop on literal inputs: each test calls a rule and
// compares what it returns, with no model stream, history or tool runner behind it. Together the
// rules follow one turn, from choosing the request's scene, over reading the reply and merging its
// streamed pieces, to naming the call, guarding against repeats and building the messages for the
// next request. JSON inputs go through parse(), and JSON results are mostly compared as text, so
// key order and spacing count there. The tests share no state and can run in any order.
bj::value parse(std::string_view text) { return bj::parse(text); }

// Scene and category are two separate mappings, and neither follows from the other: chat and
// builder share category 3 but not the scene, while the builder scene occurs with category 3 and,
// for the project preparation, with 1.
TEST(ClientLoopRules, RequestSceneAndCategory) {
    struct Case {
        AgentType type;
        AgentScene scene;
        std::uint8_t category;
    } cases[] = {
        {AgentType::builder, AgentScene::builder, 3},       {AgentType::dsl_agent, AgentScene::builder, 3},
        {AgentType::reader, AgentScene::builder, 3},        {AgentType::custom, AgentScene::builder, 3},
        {AgentType::search, AgentScene::vond_coder, 2},     {AgentType::ui_builder_dev, AgentScene::ui_builder_v2, 0},
        {AgentType::vond_builder_project_preparation, AgentScene::builder, 1},
        {AgentType::vond_builder_dev, AgentScene::vond_builder, 1},
        {AgentType::chat, AgentScene::chat, 3},             {AgentType::custom_v3, AgentScene::builder_v3, 3},
        {AgentType::refactor_planner, AgentScene::refactor, 3},
    };
    for (const auto& c : cases) {
        // Every row fails on the same two lines, so the trace names the agent type in the failure
        // message.
        SCOPED_TRACE(agent_v3::agent_type_as_str(c.type));
        EXPECT_EQ(request_scene_of_agent_type(c.type), c.scene);
        EXPECT_EQ(request_category_of_agent_type(c.type), c.category);
    }
}

// An excerpt holds at most 1024 bytes and is cut only between whole UTF-8 characters. Here 1023
// bytes are followed by a two-byte character, so a cut at 1024 would keep its first byte alone;
// the character is dropped and 1023 bytes remain.
TEST(ClientLoopRules, TextExcerptStopsAtACharacterBoundary) {
    EXPECT_EQ(text_excerpt("short"), "short");
    std::string text(1023, 'a');
    text += "\xC3\xA9";  // é across bytes 1023 and 1024
    text += std::string(2000, 'b');
    const std::string excerpt = text_excerpt(text);
    EXPECT_EQ(excerpt.size(), 1023u);
    // The limit is inclusive: a text of exactly 1024 bytes is kept whole.
    EXPECT_EQ(text_excerpt(std::string(1024, 'x')).size(), 1024u);
}

// Broken JSON has two ways out: a local repair that needs no request, and a request to the model,
// which model_repair_allowed must permit first. The gate goes by how the raw text begins, without
// trimming: "{" and "[1" pass, while one leading space or an empty text is refused.
TEST(ClientLoopRules, LocalReadingAndTheModelRepairGate) {
    // The text opens three braces and closes one; the local reading supplies the two missing ones
    // and still decodes the call's name.
    auto truncated = read_model_json_locally<PlanItemLLMResponse>(R"({"toolcall":{"name":"view_files","params":{"a":1})");
    ASSERT_TRUE(truncated);
    ASSERT_TRUE(truncated->toolcall);
    EXPECT_EQ(truncated->toolcall->name, "view_files");
    auto prose = read_model_json_locally<PlanItemLLMResponse>("no json here");
    ASSERT_FALSE(prose);
    EXPECT_TRUE(prose.error().text.starts_with("invalid json: "));
    // This is valid JSON, but toolcall is a number where a call is expected. Reading therefore
    // fails on the shape as well as on the syntax.
    EXPECT_FALSE(read_model_json_locally<PlanItemLLMResponse>(R"({"toolcall": 3})"));
    EXPECT_TRUE(model_repair_allowed("{"));
    EXPECT_TRUE(model_repair_allowed("[1"));
    EXPECT_FALSE(model_repair_allowed(" {"));
    EXPECT_FALSE(model_repair_allowed(""));
}

// A delta's index is its position in the list. The first piece of a call sets its id and name, and
// later pieces only append to its arguments.
TEST(ClientLoopRules, DeltasMergeByIndex) {
    std::vector<StreamedToolcall> entries;
    auto d = [](std::uint64_t i, std::string id, std::string name, std::string args) {
        adapter::OutputEventToolCall c;
        c.index = i;
        c.id = std::move(id);
        c.function_call.name = std::move(name);
        c.function_call.arguments = std::move(args);
        return c;
    };
    // Index 1 arrives before index 0, so the list grows to two entries and entry 0 is only a gap.
    // The filled flag tells such a gap from a call that has really begun.
    merge_tool_call_deltas(entries, {d(1, "id1", "view_files", "{\"a\"")});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].filled);
    // The later id and name for index 1 are ignored, while ":1}" is appended to the earlier piece
    // and gives {"a":1}. The same batch fills the gap at index 0, whose arguments are still empty.
    merge_tool_call_deltas(entries, {d(1, "other", "other", ":1}"), d(0, "id0", "run_command", "")});
    EXPECT_EQ(entries[1].id, "id1");
    EXPECT_EQ(entries[1].name, "view_files");
    EXPECT_EQ(entries[1].arguments, "{\"a\":1}");
    EXPECT_EQ(entries[0].name, "run_command");
}

// In native mode the model calls functions by the names it was offered, and the maps turn these
// back into the loop's own calls. An MCP function becomes run_mcp with the server, the tool and
// the arguments under args; an agent function gets its agent_id in the same way.
TEST(ClientLoopRules, NativeNamesAndPlainAnswers) {
    FunctionMaps maps;
    maps.mcp["mcp_s_t"] = {"S", "T"};
    maps.agents["agent_x"] = "id-x";
    auto mcp = map_native_call("mcp_s_t", parse(R"({"q":1})"), "", maps);
    EXPECT_EQ(mcp.name, "run_mcp");
    EXPECT_EQ(json::to_text(mcp.params), R"({"server_name":"S","tool_name":"T","args":{"q":1}})");
    auto agent = map_native_call("agent_x", parse("{}"), "", maps);
    EXPECT_EQ(json::to_text(agent.params), R"({"agent_id":"id-x","args":{}})");
    // The map decides, not the prefix: a name that looks like an MCP function but has no entry
    // passes through with its parameters unwrapped.
    auto unknown = map_native_call("mcp_missing", parse(R"({"q":1})"), "", maps);
    EXPECT_EQ(unknown.name, "mcp_missing");
    EXPECT_EQ(json::to_text(unknown.params), R"({"q":1})");

    // The second argument says whether the reply is complete. Only then does plain text become the
    // finishing call with the text as its summary.
    auto finished = plain_answer_response("bye", true, "finish");
    ASSERT_TRUE(finished.toolcall);
    EXPECT_EQ(finished.toolcall->name, "finish");
    EXPECT_EQ(json::to_text(finished.toolcall->params), R"({"summary":"bye"})");
    // While the reply still streams, the same text is just the thought of a call without name or
    // parameters, so a partial answer cannot end the run.
    auto streaming = plain_answer_response("bye", false, "finish");
    EXPECT_EQ(streaming.toolcall->name, "");
    EXPECT_EQ(streaming.toolcall->thought, "bye");
    EXPECT_TRUE(streaming.toolcall->params.is_null());
}

// An id is kept only if it fits the accepted length and characters. The refused rows are too short
// with 9 bytes, too long with 65, or contain a capital letter or a hyphen.
TEST(ClientLoopRules, ToolCallIds) {
    struct Case {
        std::string id;
        bool kept;
    } cases[] = {
        {"abcdefghi", false},          // 9 bytes
        {"a" + std::string(64, 'b'), false},
        {"call_abc_12345", true},
        {"Call_abc_12345", false},
        {"call-abc-12345", false},
    };
    // Normalizing returns an accepted id unchanged and another id for a refused one, so comparing
    // with the input shows which happened. The replacement itself is not checked.
    for (const auto& c : cases) EXPECT_EQ(normalize_tool_call_id(c.id) == c.id, c.kept) << c.id;
    // A fresh id has the five bytes of "call_" and 24 more. It must pass its own normalization
    // unchanged, or a call and its result could end up with different ids.
    const std::string fresh = new_tool_call_id();
    EXPECT_EQ(fresh.size(), 29u);
    EXPECT_TRUE(fresh.starts_with("call_"));
    EXPECT_EQ(normalize_tool_call_id(fresh), fresh);
}

// Object keys may come in any order, but array elements may not. Number kinds count too: 1 parses
// as an integer and 1.0 as a double, so they differ, and a key present on one side only makes the
// objects unequal even beside a null.
TEST(ClientLoopRules, SameParamsComparesAsTheGuardDoes) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {R"({"a":1,"b":[true,"x"]})", R"({"b":[true,"x"],"a":1})", true},
        {"1", "1.0", false},
        {"-1", "-1", true},
        {"1.5", "1.5", true},
        {"[1,2]", "[2,1]", false},
        {R"({"a":null})", R"({"a":null,"b":1})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_params(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;
}

// The guard counts the new call together with the equal calls directly before it. By default the
// third in a row brings a reminder and the fifth a stop.
TEST(ClientLoopRules, DuplicateCallGuard) {
    // The fields are set by position. The empty second one leaves the threshold at its default,
    // which the checks below show to be 5.
    DuplicateGuardSettings on{true, std::nullopt, true, true};
    // Builds n identical earlier calls, so each check below stands for call number n + 1.
    auto history = [](std::size_t n, std::string name = "view_files") {
        std::vector<DispatchedCall> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back({name, parse(R"({"f":1})")});
        return out;
    };
    const bj::value params = parse(R"({"f":1})");
    EXPECT_FALSE(check_duplicate_calls(on, history(1), "view_files", params).reminder);
    // Two earlier calls and the new one make three, which is also the number named in the
    // reminder.
    auto third = check_duplicate_calls(on, history(2), "view_files", params);
    ASSERT_TRUE(third.reminder);
    EXPECT_EQ(*third.reminder,
              "<system-reminder>The tool view_files has been called 3 times repeatedly. Please try a different approach. "
              "</system-reminder>");
    EXPECT_FALSE(third.stop_threshold);
    // Four earlier calls plus the new one reach the threshold, and the verdict carries that
    // threshold for the error text.
    EXPECT_EQ(check_duplicate_calls(on, history(4), "view_files", params).stop_threshold, std::optional<std::uint64_t>(5));
    // check_command_status gets five more.
    EXPECT_FALSE(check_duplicate_calls(on, history(8, "check_command_status"), "check_command_status", params).stop_threshold);
    // The limit for this tool is 5 + 5 = 10: nine earlier calls and the new one reach it, while
    // the eight above gave only nine.
    EXPECT_TRUE(check_duplicate_calls(on, history(9, "check_command_status"), "check_command_status", params).stop_threshold);
    // A different call in between resets the count.
    auto broken = history(4);
    // The third of four calls now differs, so counting back from the newest finds one equal call.
    // With the new call that makes two, although four of the five are the same.
    broken[2].params = parse(R"({"f":2})");
    EXPECT_FALSE(check_duplicate_calls(on, broken, "view_files", params).stop_threshold);
    // Thresholds 0 and 1, no configuration, "unknown": nothing.
    for (std::uint64_t t : {0u, 1u}) {
        // Taken literally, a threshold of 1 would stop the very first call. Both values switch the
        // guard off instead, even after six equal calls.
        DuplicateGuardSettings low{true, t, true, true};
        auto v = check_duplicate_calls(low, history(6), "view_files", params);
        EXPECT_FALSE(v.reminder || v.stop_threshold);
    }
    DuplicateGuardSettings none{false, std::nullopt, true, true};
    EXPECT_FALSE(check_duplicate_calls(none, history(6), "view_files", params).stop_threshold);
    // The loop gives the name "unknown" to a call it makes from unreadable prose, so repeats under
    // that name are not counted as a tool being called again.
    EXPECT_FALSE(check_duplicate_calls(on, history(6, "unknown"), "unknown", params).stop_threshold);
}

// Finds the tagged sections in the prompt's text parts and the user's own text in the content
// items. A single part is searched in native mode but not in text mode; with two parts both modes
// find the rules.
TEST(ClientLoopRules, UserPromptSections) {
    auto part = [](std::string text) { return text_part(std::move(text)); };
    const std::vector<UserContentItem> user{{true, ""}, {false, "second"}};
    struct Case {
        const char* name;
        std::vector<LLMRawMultiContent> parts;
        bool native;
        bool rules;
        bool response;
    } cases[] = {
        {"one part, text mode", {part("<important_rules>r</important_rules>")}, false, false, false},
        {"one part, native", {part("<important_rules>r</important_rules>")}, true, true, false},
        {"two parts, native", {part("x"), part("<important_rules>r</important_rules>")}, true, true, false},
        {"two parts, text mode", {part("<important_rules>r</important_rules>"), part("<response>y</response>")}, false,
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user's text is "second" in every row: the empty item before it is passed over.
        auto s = extract_important_user_message_sections(user, c.parts, c.native);
        EXPECT_EQ(s.user_text, std::optional<std::string>("second"));
        EXPECT_EQ(s.important_rules_section.has_value(), c.rules);
        EXPECT_EQ(s.response_section.has_value(), c.response);
    }
    // Sections are found wherever they stand, several to a part or spread over parts, and a body
    // may contain line breaks.
    auto full = extract_important_user_message_sections(
        user,
        {part("a"),
         part("<system_information></system_information><custom_instructions>c</custom_instructions>"
              "<important_rules>r\nmore</important_rules><parent_agent_instruction>p</parent_agent_instruction>"),
         part("<response>one</response> <response>two</response>")},
        false);
    // System information, custom instructions and rules are joined in this order, each followed by
    // a newline. The empty system information keeps its tags, and the parent's instruction goes to
    // its own field.
    EXPECT_EQ(full.important_rules_section,
              std::optional<std::string>("<system_information></system_information>\n"
                                         "<custom_instructions>c</custom_instructions>\n"
                                         "<important_rules>r\nmore</important_rules>\n"));
    // Several response sections, even from one part, are joined by a newline with none at the end.
    EXPECT_EQ(full.response_section, std::optional<std::string>("<response>one</response>\n<response>two</response>"));
    EXPECT_EQ(full.parent_agent_instruction,
              std::optional<std::string>("<parent_agent_instruction>p</parent_agent_instruction>"));
    // Custom instructions without an important_rules section give no rules at all, and an empty
    // list of user items gives no user text.
    auto no_rules = extract_important_user_message_sections(
        {}, {part("a"), part("<custom_instructions>c</custom_instructions><important_document>d</important_document>")},
        true);
    EXPECT_FALSE(no_rules.important_rules_section);
    EXPECT_FALSE(no_rules.user_text);
}

// The native convention puts the call into tool_calls and answers with role "tool". The text
// convention writes the call as JSON into the assistant's text and answers as "user".
TEST(ClientLoopRules, ToolCallMessagesInBothConventions) {
    // The raw argument text wins over the parsed params and is sent back byte for byte, here
    // without the key "a" and with its odd spacing.
    auto native = build_toolcall_assistant_message(true, "thinking", "call_1234567890", "view_files",
                                                   parse(R"({"b":1,"a":2})"), std::string(R"({ "b" : 1 })"), "builder",
                                                   std::nullopt);
    ASSERT_TRUE(native.tool_calls);
    EXPECT_EQ(native.tool_calls->front().function_call.arguments, R"({ "b" : 1 })");
    EXPECT_EQ(native.content.front().text, std::optional<std::string>("thinking"));
    // Without an id there is nothing a tool result could refer to, so the message carries no
    // native call.
    auto no_id = build_toolcall_assistant_message(true, "", std::nullopt, "x", std::nullopt, std::nullopt, "b",
                                                  std::nullopt);
    EXPECT_FALSE(no_id.tool_calls);
    // Text that is not JSON cannot be embedded as params, so an empty object stands in its place.
    // The id does not appear in the text either.
    auto text = build_toolcall_assistant_message(false, "t", "id", "view_files", std::nullopt,
                                                 std::string("not json"), "builder", std::nullopt);
    EXPECT_EQ(text.content.front().text,
              std::optional<std::string>(R"({"invoked_by":"builder","toolcall":{"name":"view_files","thought":"t","params":{}}})"));
    // In the text convention the id and name passed in are dropped, since the result is an
    // ordinary user message.
    auto result = build_toolcall_result_message(false, "id", "n", {text_part("r")});
    EXPECT_EQ(result.role, "user");
    EXPECT_FALSE(result.tool_call_id || result.name);
    auto tool = build_toolcall_result_message(true, "id", "n", {text_part("r")});
    EXPECT_EQ(tool.role, "tool");
    EXPECT_EQ(tool.tool_call_id, std::optional<std::string>("id"));
}

// One input gives the messages of a whole call: the assistant's call and, when something was
// executed, its result.
TEST(ClientLoopRules, ToolResultMessages) {
    // This run has both an error and a formatted result, so the checks can tell whether each of
    // them reaches the model.
    ExecutedToolcall failed;
    failed.tool_name = "view_files";
    failed.status = toolcall::ToolcallStatus::failed;
    failed.error_message = "no such file";
    failed.formatted_result = "nothing";
    ToolResultInput input;
    input.invoked_by = "builder";
    input.tool_name = "view_files";
    input.params = parse(R"({"files":["a"]})");
    input.executed = {failed};
    auto built = build_tools_result_v2(input);
    ASSERT_EQ(built.messages.size(), 2u);
    const std::string text = built.messages[1].content.front().text.value_or("");
    // The status reads "done" although the tool failed: the model learns of the failure from the
    // error message beside it.
    EXPECT_NE(text.find("status=\"done\""), std::string::npos) << text;
    EXPECT_NE(text.find("no such file"), std::string::npos);
    EXPECT_NE(text.find("nothing"), std::string::npos);

    // A finish has nothing executed, so only the call message is built, and its summary becomes
    // the text.
    ToolResultInput finish;
    finish.tool_name = "finish";
    finish.params = parse(R"({"summary":"S"})");
    auto finished = build_tools_result_v2(finish);
    EXPECT_EQ(finished.messages.size(), 1u);
    EXPECT_EQ(finished.text, std::optional<std::string>("S"));

    // The model never makes this call itself; the loop adds it after a finish. Even in native mode
    // its result is therefore one user message, since a tool message would have no call to answer.
    ToolResultInput diagnostics;
    diagnostics.native = true;
    diagnostics.native_id = "call_1234567890";
    diagnostics.tool_name = "special_get_diagnostics_after_finish";
    diagnostics.executed = {failed};
    auto diag = build_tools_result_v2(diagnostics);
    ASSERT_EQ(diag.messages.size(), 1u);
    EXPECT_EQ(diag.messages[0].role, "user");
    EXPECT_NE(diag.messages[0].content.front().text.value_or("")->find("nothing"), std::string::npos);
    EXPECT_FALSE(diag.text);

    // Server and tool name are the loop's own wrapping and are not sent back as arguments. Without
    // args, "{}" is sent, and without a native name the call keeps the name run_mcp.
    ToolResultInput mcp;
    mcp.native = true;
    mcp.native_id = "call_1234567890";
    mcp.tool_name = "run_mcp";
    mcp.params = parse(R"({"server_name":"s","tool_name":"t"})");
    auto mcp_built = build_tools_result_v2(mcp);
    EXPECT_EQ(mcp_built.messages[0].tool_calls->front().function_call.arguments, "{}");
    EXPECT_EQ(mcp_built.messages[0].tool_calls->front().function_call.name, "run_mcp");

    // A native call keeps the name the model called it by, in the call and in its result: an MCP
    // tool its own function's, an aliased tool the alias.
    mcp.native_name = "mcp_s_t";
    // Only the inner args return to the model, so {"q":1} is sent and not the whole wrapped
    // object.
    mcp.params = parse(R"({"server_name":"s","tool_name":"t","args":{"q":1}})");
    mcp.executed = {failed};
    mcp_built = build_tools_result_v2(mcp);
    ASSERT_EQ(mcp_built.messages.size(), 2u);
    EXPECT_EQ(mcp_built.messages[0].tool_calls->front().function_call.name, "mcp_s_t");
    EXPECT_EQ(mcp_built.messages[0].tool_calls->front().function_call.arguments, R"({"q":1})");
    EXPECT_EQ(mcp_built.messages[1].name, std::optional<std::string>("mcp_s_t"));
    ToolResultInput aliased = input;
    aliased.native = true;
    aliased.native_id = "call_1234567890";
    aliased.native_name = "read_files";
    auto aliased_built = build_tools_result_v2(aliased);
    EXPECT_EQ(aliased_built.messages[0].tool_calls->front().function_call.name, "read_files");
}

// The cap applies to an MCP tool's result message, the second in the list, and defaults to 20000
// characters. Of 25000 characters 20000 stay, and the note tells of the 5000 cut.
TEST(ClientLoopRules, McpResultsAreCappedInTheSecondMessage) {
    // The neighbours are also over the limit, so a cap applied to the wrong message would show.
    std::vector<LLMRawChatMessage> messages(3);
    messages[0].content = {text_part(std::string(30000, 'a'))};
    messages[1].content = {text_part(std::string(25000, 'b')), text_part(std::string(10, 'c'))};
    messages[2].content = {text_part(std::string(30000, 'd'))};
    // The copy is the reference for the untouched messages and later the input for a tool that has
    // no cap.
    auto other = messages;
    truncate_mcp_result_message("run_mcp", messages, std::nullopt);
    EXPECT_EQ(*messages[1].content[0].text, std::string(20000, 'b') + "...(5000 characters truncated)");
    EXPECT_EQ(*messages[1].content[1].text, std::string(10, 'c'));  // still fits the same remaining budget
    EXPECT_EQ(messages[0], other[0]);
    EXPECT_EQ(messages[2], other[2]);
    truncate_mcp_result_message("view_files", other, std::nullopt);
    EXPECT_EQ((*other[1].content[0].text)->size(), 25000u);
}

// Each file section of a patch becomes an item of its own: adding shows as write_to_file, updating
// as edit_file_update and deleting as delete_file. Ids are the call's id with the section's
// position, p-0 to p-2, and the agent's ids are copied to each.
TEST(ClientLoopRules, APatchCallIsShownAsOneItemPerFileSection) {
    chat::AgentContext context;
    // The workspace folder serves twice: relative paths are resolved against it, and a file's
    // place inside or outside it decides the confirmation.
    context.workspace_folders = std::vector<std::string>{"/w/proj"};
    chat::MessagePlanItem call;
    call.id = "p";
    call.agent_id = "builder";
    call.agent_run_id = "task-1";
    call.tool_call_info.id = "p";
    call.tool_call_info.name = "apply_patch";
    call.tool_call_info.result = bj::object();
    chat::MessageConfirmInfo asked;
    asked.confirm_status = "unconfirmed";
    call.confirm_info = asked;

    // In the raw literals \n stays a JSON escape, which parse() turns into the line breaks that
    // separate the patch lines.
    call.tool_call_info.params = parse(
        R"({"patch":"*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: b.txt\n-y\n+z\n)"
        R"(*** Delete File: /elsewhere/c.txt\n*** End Patch"})");
    auto items = split_patch_plan_item(context, call);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    const char* names[] = {"write_to_file", "edit_file_update", "delete_file"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& item = (*items)[i];
        EXPECT_EQ(item.id, "p-" + std::to_string(i));
        EXPECT_EQ(item.tool_call_info.id, "p-" + std::to_string(i));
        EXPECT_EQ(item.tool_call_info.name, names[i]);
        EXPECT_EQ(item.agent_id, std::optional<std::string>("builder"));
        EXPECT_EQ(item.agent_run_id, std::optional<std::string>("task-1"));
        ASSERT_TRUE(item.confirm_info);
    }
    EXPECT_EQ((*items)[0].tool_call_info.params.at("file_path"), "/w/proj/a.txt");
    // Inside the workspace: confirmed on its own; outside: the call's own confirmation.
    EXPECT_EQ((*items)[0].confirm_info->confirm_status, "confirmed");
    EXPECT_TRUE((*items)[0].confirm_info->auto_confirm);
    EXPECT_EQ((*items)[1].confirm_info->confirm_status, "confirmed");
    EXPECT_EQ((*items)[2].confirm_info->confirm_status, "unconfirmed");
    EXPECT_FALSE((*items)[2].confirm_info->auto_confirm);

    // No section: nothing to show; no begin marker or another tool: the item as it is.
    call.tool_call_info.params = parse(R"({"patch":"*** Begin Patch\n*** End Patch"})");
    auto none = split_patch_plan_item(context, call);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    call.tool_call_info.params = parse(R"({"patch":"*** Add File: a.txt"})");
    EXPECT_FALSE(split_patch_plan_item(context, call));
    call.tool_call_info.name = "write_to_file";
    EXPECT_FALSE(split_patch_plan_item(context, call));
}

}  // namespace
}  // namespace corvo::plan
