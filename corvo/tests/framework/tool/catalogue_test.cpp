/*
 * Pins the names, schemas and JSON forms of the tool catalogue and of the records for tool
 * parameters and results. Parameters pass through read_back, which decodes JSON into a record and
 * encodes it again, so one string comparison covers accepted input, defaults and error messages.
 * Results are built in code and compared with their full encoded text. The comparisons are mostly
 * on exact text, so member order, the choice between null and a left-out member, and the wording
 * of messages all count.
 */
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::decode_params;
using framework::tool::encode_params;

// Comparing this text is stricter than comparing bj::value objects, whose equality ignores the
// order of members.
std::string text(const bj::value& v) { return json::to_text(v); }

// The record read from the arguments and written back as its display form, or the reader's message.
template <class P>
std::string read_back(std::string_view arguments) {
    // parse() throws on malformed JSON, so the messages seen in the cases come from the record
    // reader turning down well-formed input.
    auto decoded = decode_params<P>(bj::parse(arguments));
    // The prefix keeps a failure apart from a record, whose text begins with a brace.
    if (!decoded) return "error: " + decoded.error();
    // Encoding shows what the record really kept: for EditParams the unknown member "x" is gone
    // and "replace_all":false has appeared.
    return text(encode_params(*decoded));
}

TEST(ToolCatalogue, NamesAndParameterTypes) {
    // Kept as a list of pairs, not a map, so the order of the tools and any repeated name are
    // compared too.
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& entry : tool_catalogue()) seen.emplace_back(entry.name, entry.param_type);
    // A tool that is added, removed, moved or renamed must be changed here as well. Type names are
    // compared letter by letter: Task has "()" in place of a record, and ReadParmas is spelled as
    // the record type itself is.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Knowledge", "corvo::domain::agent_v3::tools::knowledge::KnowledgeParams"},
        {"Complete", "corvo::domain::agent_v3::tools::complete::CompleteParams"},
        {"Task", "()"},
        {"AskUserQuestion", "corvo::domain::agent_v3::tools::ask_user_question::AskUserQuestionParams"},
        {"CompactFake", "corvo::domain::agent_v3::tools::compact_fake::CompactFakeParams"},
        {"ExitPlanMode", "corvo::domain::agent_v3::tools::exit_plan_mode::ExitPlanModeParams"},
        {"TodoWrite", "corvo::domain::toolcall::tools::todo_write::TodoWriteParams"},
        {"Skill", "corvo::domain::agent_v3::tools::skill::SkillParams"},
        {"Read", "corvo::domain::agent_v3::tools::read::ReadParmas"},
        {"Write", "corvo::domain::agent_v3::tools::write::WriteParams"},
        {"Edit", "corvo::domain::agent_v3::tools::edit::EditParams"},
        {"MultiEdit", "corvo::domain::agent_v3::tools::multi_edit::MultiEditParams"},
        {"SearchReplace", "corvo::domain::toolcall::tools::edit_file_update_fc::EditFileUpdateFcParams"},
        {"write_to_file", "corvo::domain::toolcall::tools::write_to_file::WriteToFileParams"},
        {"write_to_product_document",
         "corvo::domain::agent_v3::tools::write_to_product_document::WriteToProductFileParams"},
        {"DeleteFile", "corvo::domain::toolcall::tools::delete_file::DeleteFileParams"},
        {"ApplyPatch", "corvo::domain::toolcall::tools::apply_patch::ApplyPatchParams"},
        {"LS", "corvo::domain::agent_v3::tools::ls::LSParams"},
        {"Glob", "corvo::domain::agent_v3::tools::glob::GlobParams"},
        {"Grep", "corvo::domain::agent_v3::tools::grep::GrepParams"},
        {"RunCommand", "corvo::domain::toolcall::tools::run_command::RunCommandParams"},
        {"CheckCommandStatus", "corvo::domain::agent_v3::tools::check_command_status_v3::CheckCommandStatusV3Params"},
        {"StopCommand", "corvo::domain::toolcall::tools::stop_command::StopCommandParams"},
        {"GetDiagnostics", "corvo::domain::agent_v3::tools::get_diagnostics::GetDiagnosticsParams"},
        {"OpenPreview", "corvo::domain::toolcall::tools::open_preview::OpenPreviewParams"},
        {"WebFetch", "corvo::domain::agent_v3::tools::web_fetch::WebFetchParams"},
        {"SearchCodebase", "corvo::domain::toolcall::tools::search_codebase::SearchCodebaseParams"},
        {"run_mcp", "corvo::domain::agent_v3::tools::run_mcp::RunMcpParams"},
    };
    EXPECT_EQ(seen, expected);
}

TEST(ToolCatalogue, FixedSchemas) {
    // Just "command" is in the required list; that "get" needs a title is said in the description
    // alone. The reader agrees, and gives a missing title as an empty string.
    EXPECT_EQ(text(knowledge_parameters()),
              R"({"type":"object","properties":{"command":{"type":"string","enum":["list","get"],)"
              R"("description":"The knowledge operation to run. Use 'list' to inspect available knowledges and )"
              R"('get' to load a specific knowledge by title."},"title":{"type":"string",)"
              R"("description":"The knowledge title. Required when command is 'get'."}},)"
              R"("required":["command"],"additionalProperties":false})");
    // The caller's text becomes the description of "name". There is no required list, so by this
    // schema an object without a name is valid.
    EXPECT_EQ(text(skill_parameters("The skill name")),
              R"({"type":"object","properties":{"name":{"type":"string","description":"The skill name"}},)"
              R"("additionalProperties":false})");
    // Names no properties and allows additional ones, which fits RunMcpParams: it keeps whatever
    // members the object has.
    EXPECT_EQ(text(run_mcp_parameters()),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"RunMcpParams",)"
              R"("type":"object","additionalProperties":true})");
    // Without a path the detail stands alone, with neither header nor blank line before it.
    EXPECT_EQ(skill_result_text("", "detail"), "detail");
    EXPECT_EQ(skill_result_text("/s/a.md", "detail"), "**Skill Path:** /s/a.md\n\ndetail");
}

// An absent optional member has one of three outcomes, and the cases fix which one each field has.
// It may be written as null, as Grep's "path"; get a default, as 2000 for
// "output_character_count"; or be left out, as "custom_input" in an answer. The same name can
// differ between records: "need_continue_write" is false for the product document but left out for
// write_to_file.
TEST(ToolParameterRecords, ReadAndShown) {
    // The read_back calls run while the array is being filled, before the first comparison, so an
    // exception from any of them ends the test with nothing compared.
    struct Case {
        // Shown when a comparison fails; the loop's own line would not tell which case it was.
        std::string what;
        // Some records also read from an array, by position: ["a",10,20] gives ReadParmas its
        // file_path, offset and limit. GrepParams wants all 13 elements and turns down ["x"],
        // though the object form needs just the pattern. WriteToProductFileParams and RunMcpParams
        // take no array at all.
        std::string got;
        // Either the record's text or "error: " and the reader's message. WriteParams takes "text"
        // as another name for "content" and writes it back as "content", so giving both is
        // reported as a duplicate of "content". A wrong type names what was found and what was
        // expected, as for "file_paths" given as a string.
        std::string expected;
    } cases[] = {
        {"grep with a pattern only", read_back<GrepParams>(R"({"pattern":"x"})"),
         R"({"pattern":"x","path":null,"output_mode":null,"-A":null,"-B":null,"-C":null,"-i":null,"-n":null,)"
         R"("glob":null,"type":null,"head_limit":null,"offset":null,"multiline":null})"},
        {"grep options by their flags", read_back<GrepParams>(R"({"pattern":"x","-i":true,"-C":2})"),
         R"({"pattern":"x","path":null,"output_mode":null,"-A":null,"-B":null,"-C":2,"-i":true,"-n":null,)"
         R"("glob":null,"type":null,"head_limit":null,"offset":null,"multiline":null})"},
        {"grep without a pattern", read_back<GrepParams>(R"({"path":"a"})"), "error: missing field `pattern`"},
        {"grep array too short", read_back<GrepParams>(R"(["x"])"),
         "error: invalid length 1, expected struct GrepParams with 13 elements"},
        {"knowledge list", read_back<KnowledgeParams>(R"({"command":"list"})"), R"({"command":"list","title":""})"},
        {"knowledge without command", read_back<KnowledgeParams>(R"({"title":"t"})"),
         "error: missing field `command`"},
        {"edit", read_back<EditParams>(R"({"file_path":"a","old_string":"b","new_string":"c","x":1})"),
         R"({"file_path":"a","old_string":"b","new_string":"c","replace_all":false})"},
        {"questions absent", read_back<AskUserQuestionParams>("{}"), R"({"questions":[]})"},
        {"a bare question", read_back<AskUserQuestionParams>(R"({"questions":[{"question":"q"}]})"),
         R"({"questions":[{"question":"q","header":"","options":[],"multiSelect":false}]})"},
        {"answers without custom input",
         read_back<AskUserQuestionParams>(R"({"answers":[{"selected_options":["a"]},{"custom_input":"c"}]})"),
         R"({"questions":[],"answers":[{"selected_options":["a"]},{"selected_options":[],"custom_input":"c"}]})"},
        {"plan without title", read_back<ExitPlanModeParams>(R"({"plan":"p"})"), R"({"title":null,"plan":"p"})"},
        {"compact", read_back<CompactFakeParams>(R"({"summary":"s","is_finish":true})"),
         R"({"summary":"s","is_finish":true,"hide":null})"},
        {"compact without is_finish", read_back<CompactFakeParams>(R"({"summary":"s"})"),
         "error: missing field `is_finish`"},
        {"read with a negative offset", read_back<ReadParmas>(R"({"file_path":"a","offset":-3})"),
         R"({"file_path":"a","offset":-3,"limit":null})"},
        {"read from an array", read_back<ReadParmas>(R"(["a",10,20])"), R"({"file_path":"a","offset":10,"limit":20})"},
        {"write", read_back<WriteParams>(R"({"file_path":"a","content":"c"})"), R"({"file_path":"a","content":"c"})"},
        {"write with text", read_back<WriteParams>(R"({"text":"t","file_path":"a"})"),
         R"({"file_path":"a","content":"t"})"},
        {"write with text and content", read_back<WriteParams>(R"({"file_path":"a","content":"c","text":"t"})"),
         "error: duplicate field `content`"},
        {"write without content", read_back<WriteParams>(R"({"file_path":"a"})"), "error: missing field `content`"},
        {"product document", read_back<WriteToProductFileParams>(R"({"file_path":"a","content":"c"})"),
         R"({"file_path":"a","content":"c","rewrite":false,"need_continue_write":false,"document_type":null})"},
        {"product document from an array", read_back<WriteToProductFileParams>(R"(["a","c"])"),
         "error: invalid type: sequence, expected struct WriteToProductFileParams"},
        {"write to file", read_back<toolcall::WriteToFileParams>(R"({"file_path":"a","content":"c"})"),
         R"({"file_path":"a","content":"c","rewrite":false})"},
        {"write to file that continues",
         read_back<toolcall::WriteToFileParams>(R"({"file_path":"a","content":"c","need_continue_write":true})"),
         R"({"file_path":"a","content":"c","rewrite":false,"need_continue_write":true})"},
        {"command status defaults", read_back<CheckCommandStatusV3Params>("{}"),
         R"({"command_id":null,"wait_ms_before_check":null,"output_character_count":2000,)"
         R"("output_priority":"bottom","skip_character_count":null,"filter":null})"},
        {"run command without command", read_back<toolcall::RunCommandParams>(R"({"cwd":"/"})"),
         "error: missing field `command`"},
        {"run command", read_back<toolcall::RunCommandParams>(R"({"command":"ls"})"),
         R"({"command":"ls","args":null,"target_terminal":null,"command_type":"","cwd":null,"blocking":null,)"
         R"("is_blocking":null,"wait_ms_before_async":null,"timeout":null})"},
        {"open preview", read_back<toolcall::OpenPreviewParams>(R"({"preview_url":"u"})"),
         R"({"preview_url":"u","command_id":""})"},
        {"search codebase", read_back<toolcall::SearchCodebaseParams>("{}"),
         R"({"query":"","information_request":"","target_directories":[]})"},
        {"apply patch", read_back<toolcall::ApplyPatchParams>("{}"), R"({"patch":null,"input":null})"},
        {"delete files of the wrong type", read_back<toolcall::DeleteFileParams>(R"({"file_paths":"a"})"),
         "error: invalid type: string \"a\", expected a sequence"},
        {"todos", read_back<toolcall::TodoWriteParams>(
                      R"({"todos":[{"id":"1","status":"in_progress","content":"c","priority":"__unset__",)"
                      R"("created_at":5}]})"),
         R"({"todos":[{"id":"1","status":"in_progress","content":"c","priority":"__unset__","created_at":5}],)"
         R"("merge":null,"summary":null})"},
        {"mcp arguments", read_back<RunMcpParams>(R"({"b":1,"a":[2]})"), R"({"b":1,"a":[2]})"},
        {"mcp arguments as an array", read_back<RunMcpParams>("[1]"),
         "error: invalid type: sequence, expected struct RunMcpParams"},
    };
    // EXPECT, not ASSERT, so one mismatch does not hide the cases after it.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(ToolResultRecords, WrittenForms) {
    using framework::tool::FileAction;
    using framework::tool::ReplaceableBlock;

    FileToolcallDataChange change;
    change.file_path = "/ws/a.txt";
    // This is what the encoded change shows under "file_path"; the full path set above does not
    // appear in the text.
    change.display_path = "a.txt";
    change.file_action = FileAction::modified;
    change.old_content = "x";
    change.new_content = "y";
    change.diff_info.insert_line_count = 1;
    // An empty list is written as [], unlike a list that was not set, which is written as null;
    // the default diff info further down shows the latter.
    change.diff_info.replaceable_blocks = std::vector<ReplaceableBlock>{};
    // Filled by position: uri, range, message, severity, source. The range reads start line, start
    // column, end line, end column. The severity is not passed through as it stands: 16 here is
    // 1024 in the text.
    change.linter_error_result = std::vector<framework::tool::GetDiagnosticsRightResult>{
        {std::nullopt, EditorRange{1, 2, 3, 4}, "m", 16, "lint"}};
    // Kept apart because the same text is set inside the expected form of the whole result.
    const std::string change_text =
        R"({"file_path":"a.txt","rename_file_path":null,"file_action":"modified","old_content":"x",)"
        R"("new_content":"y","diff_info":{"insert_line_count":1,"delete_line_count":0,"replaceable_blocks":[]},)"
        R"("apply_model_name":null,"linter_error":null,"linter_error_result":[{"uri":null,)"
        R"("range":{"startLineNumber":1,"startColumn":2,"endLineNumber":3,"endColumn":4},"message":"m",)"
        R"("severity":1024,"source":"lint"}],"old_diagnostic_result":null,"new_diagnostic_result":null})";

    FileToolcallData data;
    data.changes = {change};
    // Status and error message are left at their defaults, which are written as "success" and an
    // empty string.
    ToolcallResult<FileToolcallData> result;
    result.data = data;
    // Unset members of the data such as "can_show_diff" are written as null, but
    // "need_continue_write" is missing altogether.
    EXPECT_EQ(framework::tool::toolcall_result_text(result),
              R"({"status":"success","error_message":"","data":{"changes":[)" + change_text +
                  R"(],"can_show_diff":null,"change_time":null,"history_run_mode":null},"render":null,)"
                  R"("is_truncated":null,"interrupt":null,"images":null})");
    data.changes.clear();
    // Once set, the member appears, after "history_run_mode".
    data.need_continue_write = true;
    EXPECT_EQ(text(json::encode(data)),
              R"({"changes":[],"can_show_diff":null,"change_time":null,"history_run_mode":null,)"
              R"("need_continue_write":true})");
    EXPECT_EQ(text(json::encode(FileToolcallDataChangeDiffInfo{})),
              R"({"insert_line_count":0,"delete_line_count":0,"replaceable_blocks":null})");

    // The terminal id is not set and is written as 0, whereas the unset optional members are
    // written as null.
    RunCommandResult command;
    command.command_id = "c1";
    // Written under the key "stdout", not under the field's own name.
    command.std_out = "ok";
    // Written by the enumerator's own spelling, while FileAction::modified comes out in lower case
    // like its enumerator.
    command.status = TerminalCommandStatus::CommandIdNotFound;
    EXPECT_EQ(text(json::encode(command)),
              R"({"terminal_id":0,"command_id":"c1","pid":null,"stdout":"ok","status":"CommandIdNotFound",)"
              R"("exit_code":null,"cwd":null,"send_to_command_status":null,"run_command_to_bg_reason":null,)"
              R"("shell_type":null,"command":null,"history_run_mode":null,"sandbox_status":null,)"
              R"("sandbox_trace_file":null,"sandbox_dry_run_log":null,"toolcall_output_path":null})");

    // One file with a name but neither path nor range. The keys inside a file are in camel case,
    // as "filePath".
    EXPECT_EQ(text(json::encode(SearchCodebaseResult{"r", {{"n", std::nullopt, std::nullopt}}})),
              R"({"result":"r","files":[{"name":"n","filePath":null,"range":null}]})");
    // An answer without custom input leaves the member out, the same form that the parameter
    // record writes for its answers.
    EXPECT_EQ(text(json::encode(AskUserQuestionResult{{{{"a"}, std::nullopt}}})),
              R"({"answers":[{"selected_options":["a"]}]})");
    // A result type with no members still writes "data" as an empty object, not as null.
    EXPECT_EQ(text(json::encode(ToolcallResult<CompactFakeResult>{})),
              R"({"status":"success","error_message":"","data":{},"render":null,"is_truncated":null,)"
              R"("interrupt":null,"images":null})");
    // The content is carried as JSON and nested as it is, not turned into a string.
    EXPECT_EQ(text(json::encode(RunAgentExtensionResponseData{bj::object{{"x", 1}}, true, std::nullopt})),
              R"({"content":{"x":1},"isError":true,"historyRunMode":null})");
    // The key styles are mixed: "reach_limit" outside, "absPath" and "lineCount" inside each file.
    // The 3 is the size and the 4 the mtime.
    EXPECT_EQ(text(json::encode(GlobResult{true, {{"/a", 3, 4, std::nullopt}}})),
              R"({"reach_limit":true,"files":[{"absPath":"/a","size":3,"mtime":4,"lineCount":null}]})");
}

TEST(ToolResultRecords, ChangedFilesReadFromAnObjectOrATwoElementArray) {
    // Has its members in the order the encoder writes them, so the same text serves as input and
    // as part of the expected output.
    const std::string total = R"({"file_action":"added","file_path":null,"insert_line_count":2,"delete_line_count":0})";
    // Object members are matched by name, so giving the file list before the total makes no
    // difference.
    auto from_object = json::from_text<ChangedFiles>(R"({"file_diff_infos":[],"total_diff_info":)" + total + "}");
    // In the array form position decides: the total comes first, then the list of files.
    auto from_array = json::from_text<ChangedFiles>("[" + total + ",[]]");
    ASSERT_TRUE(from_object);
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_object, *from_array);
    EXPECT_EQ(from_object->total_diff_info.insert_line_count, 2u);
    // The total is written first although the object that was read had it last.
    EXPECT_EQ(text(json::encode(*from_object)), R"({"total_diff_info":)" + total + R"(,"file_diff_infos":[]})");

    struct Case {
        // Kept as raw text because a parsed bj::object holds each key once, and the repeated
        // "file_diff_infos" would be lost before the reader saw it.
        std::string input;
        // The bare message, without the "error: " that read_back adds. The array must have exactly
        // two elements, and one and three are reported in different words.
        std::string message;
    } cases[] = {
        {"[" + total + "]", "invalid length 1, expected struct ChangedFiles with 2 elements"},
        {"[" + total + ",[],1]", "invalid length 3, expected fewer elements in array"},
        {R"({"total_diff_info":)" + total + "}", "missing field `file_diff_infos`"},
        {R"({"file_diff_infos":[],"file_diff_infos":[],"total_diff_info":)" + total + "}",
         "duplicate field `file_diff_infos`"},
        {"3", "invalid type: integer `3`, expected struct ChangedFiles"},
    };
    for (const auto& c : cases) {
        auto read = json::from_text<ChangedFiles>(c.input);
        // ASSERT stops the test here, since there is no error to look at below when the input was
        // accepted.
        ASSERT_FALSE(read) << c.input;
        EXPECT_EQ(read.error().message, c.message) << c.input;
    }
}

}  // namespace
}  // namespace corvo::agent_v3::tools
