#include "domain/records/context/render_context_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

namespace corvo::context {
namespace {

template <class T>
std::string context_read_error(const std::string& text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("read") : r.error().message;
}

const std::string required_lists =
    R"("hash_files":[],"hash_codes":[],"workspace_contexts":[],"selected_code_snippets":[],"terminal_selections":[],)"
    R"("document_contexts":[])";

std::string context_with(const std::string& extra) { return "{" + required_lists + extra + "}"; }

const std::string range = R"({"startLineNumber":1,"startColumn":2,"endLineNumber":3,"endColumn":4})";

TEST(RenderContextRecords, AnEmptyContextWritesTwentyKeysTheSixListsEmptyTheRestNull) {
    EXPECT_EQ(json::to_json_text(Context{}),
              R"({"current_file":null,"hash_files":[],"hash_codes":[],"hash_folder_paths":null,)"
              R"("hash_code_browser_selections":null,"hash_log_messages":null,"workspace_contexts":[],)"
              R"("selected_code_snippets":[],"terminal_selections":[],"user_interaction_contexts":null,)"
              R"("document_contexts":[],"search_reference_data":null,"code_language_environment":null,)"
              R"("file_changes_summary":null,"file_changes_context":null,"lint_error_flag":null,"lint_errors":null,)"
              R"("hash_rule_file_paths":null,"updated_rule_files":null,"resolved_slash_commands":null})");
}

TEST(RenderContextRecords, NestedRecordsWriteEveryKeyInOrder) {
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {json::to_json_text(CodeCurrentEditor{"a.cpp", "x", 3, {1, 2}, {0, 40}, {}, {}}),
         R"({"file_path":"a.cpp","content":"x","cursor_line":3,"select_range":{"start_line":1,"end_line":2},)"
         R"("visible_range":{"start_line":0,"end_line":40},"ref_classes":[],"ref_types":[]})"},
        {json::to_json_text(BrowserCodeVariable{std::nullopt, "div", "<div/>", {}}),
         R"({"source_code":null,"tag_name":"div","outer_html":"<div/>","computed_style":{}})"},
        {json::to_json_text(BrowserCodeVariable{CodeVariable{"p.html", 1, 1, "", "browser_selection"}, "p", "<p/>",
                                                {{"color", "red"}}}),
         R"({"source_code":{"file_path":"p.html","start_line":1,"end_line":1,"content":"","provider":"browser_selection"},)"
         R"("tag_name":"p","outer_html":"<p/>","computed_style":{"color":"red"}})"},
        {json::to_json_text(LogMessageVariable{"console", {{"error", "boom"}}, std::nullopt}),
         R"({"source":"console","messages":[{"level":"error","message":"boom"}],"extra":null})"},
        {json::to_json_text(Diagnostic{{1, 2, 3, 4}, "m", 8, std::nullopt, std::nullopt, std::nullopt}),
         R"({"range":)" + range + R"(,"message":"m","severity":8,"source":null,"relatedInformation":null,"uri":null})"},
        {json::to_json_text(Diagnostic{{1, 2, 3, 4}, "m", 1, "ts",
                                       std::vector<DiagnosticRelatedInformation>{{{1, 2, 3, 4}, "file:///b", "here"}},
                                       "file:///a"}),
         R"({"range":)" + range + R"(,"message":"m","severity":1,"source":"ts","relatedInformation":[{"range":)" +
             range + R"(,"uri":"file:///b","message":"here"}],"uri":"file:///a"})"},
        {json::to_json_text(Multimedia{"image", "b64", 0, 0, "r1", false}),
         R"({"resource_type":"image","data":"b64","width":0,"height":0,"resource_id":"r1","use_cache":false})"},
        {json::to_json_text(PythonEnv{std::nullopt, std::nullopt, "/venv", std::nullopt}),
         R"({"is_virtual":null,"env_name":null,"env_path":"/venv","env_type":null})"},
        {json::to_json_text(CodeLanguageEnvironment{}), R"({"python":null})"},
        {json::to_json_text(TerminalSelection{"ls", {"a", "b"}, -1, 2}),
         R"({"command":"ls","selection_lines":["a","b"],"start_line":-1,"end_line":2})"},
        {json::to_json_text(ExternalDocument{"t", "u", "c", {}}),
         R"({"title":"t","url":"u","content":"c","related_doc":{"tag":"","type":"","entry_point":"","prefix":"",)"
         R"("index_time":"","status":"","version":"","project_id":""}})"},
        {json::to_json_text(ResolvedSlashCommandDTO{"fix", "builtin", std::nullopt}),
         R"({"name":"fix","command_type":"builtin","full_content":null})"},
        {json::to_json_text(FilesChangesContext{{"gone.txt"}, {{"a.cpp", std::nullopt}}}),
         R"({"delete_files_summary":["gone.txt"],"update_files_summary":[{"file_path":"a.cpp","content_snippet":null}]})"},
        {json::to_json_text(FilesChangesSummary{{"gone.txt"}, {"a.cpp"}}),
         R"({"delete_files_summary":["gone.txt"],"update_files_summary":["a.cpp"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    Context with_pairs;
    with_pairs.updated_rule_files = std::vector<TextPair>{{"rules/a.md", "new text"}};
    auto pairs = json::encode(with_pairs);
    EXPECT_EQ(json::to_text(pairs.at("updated_rule_files")), R"([["rules/a.md","new text"]])");
}

TEST(RenderContextRecords, ReadingAcceptsAndRejectsAsTheRecordsSay) {
    struct Case {
        std::string got;
        std::string want;  // "read", or a fragment of the error
    };
    const std::vector<Case> cases = {
        {context_read_error<Context>(context_with("")), "read"},
        {context_read_error<Context>(context_with(R"(,"unknown":{"x":[1,2]})")), "read"},
        {context_read_error<Context>("{}"), "missing field `hash_files`"},
        {context_read_error<Context>(R"({"hash_files":[],"hash_codes":[],"workspace_contexts":[],"selected_code_snippets":[],)"
                             R"("terminal_selections":[]})"),
         "missing field `document_contexts`"},
        {context_read_error<Context>(R"({"hash_files":[],"hash_codes":null,"workspace_contexts":[],"selected_code_snippets":[],)"
                             R"("terminal_selections":[],"document_contexts":[]})"),
         "invalid type: null, expected a sequence"},
        {context_read_error<Context>(context_with(R"(,"hash_folder_paths":null,"current_file":null,"lint_errors":null)")), "read"},
        {context_read_error<Context>(context_with(R"(,"hash_files":[])")), "duplicate field `hash_files`"},
        {context_read_error<Context>("[null,[],[]]"), "invalid length 3, expected struct Context with 20 elements"},
        {context_read_error<Context>("5"), "invalid type: integer `5`, expected struct Context"},
        {context_read_error<Context>(context_with(R"(,"file_changes_summary":{})")), "missing field `delete_files_summary`"},
        {context_read_error<Context>(context_with(R"(,"file_changes_summary":null)")), "read"},
        {context_read_error<FilesChangesSummary>(R"([["a"]])"), "invalid length 1, expected struct FilesChangesSummary with 2 elements"},
        {context_read_error<FilesChangesContext>(R"([[]])"), "invalid length 1, expected struct FilesChangesContext with 2 elements"},
        {context_read_error<FilesChangesContext>(R"({"delete_files_summary":[],"update_files_summary":[{"file_path":"a"}]})"),
         "read"},
        {context_read_error<Context>(context_with(R"(,"updated_rule_files":[["a","b"]])")), "read"},
        {context_read_error<Context>(context_with(R"(,"updated_rule_files":[["a","b","c"]])")),
         "invalid length 3, expected fewer elements in array"},
        {context_read_error<Context>(context_with(R"(,"updated_rule_files":[["a"]])")),
         "invalid length 1, expected a tuple of size 2"},
        {context_read_error<Context>(context_with(R"(,"updated_rule_files":[{"first":"a","second":"b"}])")),
         "invalid type: map, expected a tuple of size 2"},
        {context_read_error<Context>(context_with(R"(,"lint_error_flag":"true")")),
         "invalid type: string \"true\", expected a boolean"},
        {context_read_error<Context>(context_with(R"(,"lint_errors":[{"message":"m","severity":1}])")),
         "missing field `range`"},
        {context_read_error<Context>(context_with(R"(,"lint_errors":[{"range":)" + range + R"(,"message":"m","severity":-1}])")),
         "invalid value: integer `-1`, expected u64"},
        {context_read_error<Context>(context_with(R"(,"hash_code_browser_selections":[{"tag_name":"a","outer_html":"","computed_style":{"w":1}}])")),
         "invalid type: integer `1`, expected a string"},
        {context_read_error<Context>(context_with(R"(,"hash_code_browser_selections":[{"tag_name":"a","outer_html":"","computed_style":{}}])")),
         "read"},
        {context_read_error<Context>(context_with(R"(,"hash_log_messages":[{"source":"s","messages":[],"extra":null}])")), "read"},
        {context_read_error<Context>(context_with(R"(,"hash_log_messages":[{"source":"s"}])")), "missing field `messages`"},
        {context_read_error<Context>(context_with(R"(,"code_language_environment":{"python":{"env_name":"v"}})")),
         "missing field `env_path`"},
        {context_read_error<Context>(context_with(R"(,"code_language_environment":{})")), "read"},
        {context_read_error<Context>(context_with(R"(,"resolved_slash_commands":[{"name":"n"}])")), "missing field `command_type`"},
        {context_read_error<Context>(context_with(R"(,"search_reference_data":{"status":"Completed"})")),
         "missing field `references`"},
        {context_read_error<Context>(context_with(R"(,"user_interaction_contexts":[{"project_id":"p"}])")),
         "missing field `context_type`"},
        {context_read_error<Context>(R"({"hash_files":[{"file_path":"a"}],"hash_codes":[],"workspace_contexts":[],)"
                             R"("selected_code_snippets":[],"terminal_selections":[],"document_contexts":[]})"),
         "missing field `provider`"},
        {context_read_error<CodeCurrentEditor>(R"({"file_path":"a","content":"","cursor_line":0,"select_range":[1],)"
                                       R"("visible_range":[0,1],"ref_classes":[],"ref_types":[]})"),
         "invalid length 1, expected struct Range with 2 elements"},
        {context_read_error<CodeCurrentEditor>(R"({"file_path":"a","content":"","cursor_line":0,"select_range":[1,2],)"
                                       R"("visible_range":[0,1],"ref_classes":[]})"),
         "missing field `ref_types`"},
        {context_read_error<TerminalSelection>(R"({"command":"ls","selection_lines":["a"],"start_line":1})"),
         "missing field `end_line`"},
        {context_read_error<ExternalDocument>(R"({"title":"t","url":"u","content":"c"})"), "missing field `related_doc`"},
        {context_read_error<Multimedia>(R"({"resource_type":"image","data":"","width":1,"height":1,"resource_id":"r"})"),
         "missing field `use_cache`"},
        // The editor range: by key or by position, counts of 64 bits.
        {context_read_error<framework::tool::EditorRange>("[3,5,3,9]"), "read"},
        {context_read_error<framework::tool::EditorRange>("[3,5,3]"), "invalid length 3, expected struct EditorRange with 4 elements"},
        {context_read_error<framework::tool::EditorRange>("[3,5,3,9,1]"), "invalid length 5, expected fewer elements in array"},
        {context_read_error<framework::tool::EditorRange>(
             R"({"startLineNumber":1,"startColumn":2,"endLineNumber":3,"endColumn":4,"other":true})"),
         "read"},
        {context_read_error<framework::tool::EditorRange>(
             R"({"startLineNumber":1,"startLineNumber":1,"startColumn":2,"endLineNumber":3,"endColumn":4})"),
         "duplicate field `startLineNumber`"},
        {context_read_error<framework::tool::EditorRange>(
             R"({"startLineNumber":1,"startColumn":-1,"endLineNumber":3,"endColumn":4})"),
         "invalid value: integer `-1`"},
        {context_read_error<framework::tool::EditorRange>(
             R"({"startLineNumber":18446744073709551615,"startColumn":4294967296,"endLineNumber":3,"endColumn":4})"),
         "read"},
        {context_read_error<framework::tool::EditorRange>(R"({"startLineNumber":1,"startColumn":2,"endLineNumber":3})"),
         "missing field `endColumn`"},
        {context_read_error<framework::tool::EditorRange>(R"("1:2")"), "invalid type: string"},
        {context_read_error<std::optional<framework::tool::EditorRange>>("null"), "read"},
    };
    for (const auto& c : cases) EXPECT_NE(c.got.find(c.want), std::string::npos) << c.got << " / want: " << c.want;
}

TEST(RenderContextRecords, ReadValuesAndTheirWrittenForm) {
    auto minimal = json::from_text<Context>(context_with(""));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, Context{});

    auto ranged = json::from_text<framework::tool::EditorRange>("[3,5,3,9]");
    ASSERT_TRUE(ranged);
    EXPECT_EQ(*ranged, (framework::tool::EditorRange{3, 5, 3, 9}));

    // A diagnostic without source and uri reads with both none and writes them back as null.
    auto lint = json::from_text<Context>(
        context_with(R"(,"lint_errors":[{"range":)" + range + R"(,"message":"m","severity":2,"relatedInformation":[]}])"));
    ASSERT_TRUE(lint) << lint.error().message;
    ASSERT_TRUE(lint->lint_errors && lint->lint_errors->size() == 1);
    const Diagnostic& d = lint->lint_errors->front();
    EXPECT_FALSE(d.source || d.uri);
    ASSERT_TRUE(d.related_information);
    EXPECT_TRUE(d.related_information->empty());
    EXPECT_EQ(json::to_json_text(d), R"({"range":)" + range +
                                         R"(,"message":"m","severity":2,"source":null,"relatedInformation":[],"uri":null})");
}

TEST(RenderContextRecords, AFullContextComesBackAsItWasWritten) {
    Context c;
    c.current_file = CodeCurrentEditor{"a.cpp", "int x;", 1, {1, 1}, {0, 30}, {{"b.h", "B", "class B", 3, 9}}, {}};
    c.hash_files = {FileVariable{"f", "c", "k", std::nullopt, "p", std::nullopt, std::vector<FileRule>{}}};
    c.hash_codes.emplace_back().code_chunk = CodeVariable{"a", 1, 2, "c", "p"};
    c.hash_folder_paths = std::vector<std::string>{"src"};
    c.hash_code_browser_selections = std::vector<BrowserCodeVariable>{{std::nullopt, "a", "<a/>", {{"k", "v"}}}};
    c.hash_log_messages = std::vector<LogMessageVariable>{{"s", {{"info", "hi"}}, std::map<std::string, std::string>{{"x", "y"}}}};
    c.workspace_contexts.emplace_back().embedding_chunk = EmbeddingVariable{"e", 0, 1, "c", "emb"};
    c.selected_code_snippets = {CodeVariable{"s", 4, 5, "sel", "selection"}};
    c.terminal_selections = {TerminalSelection{"ls", {"a"}, 0, 1}};
    c.user_interaction_contexts = std::vector<UserInteractionContext>{{"p", "t", "f", -1, 1, "c", "r", "e"}};
    c.document_contexts = {ExternalDocument{"t", "u", "c", {"tag", "type", "e", "p", "i", "s", "v", "pid"}}};
    c.search_reference_data =
        web_search::SearchReferenceData{{{"t", "l", {"s"}, "c", "f", "d", std::nullopt}},
                                        web_search::SearchReferenceStatus::Completed, std::nullopt, std::nullopt};
    c.code_language_environment = CodeLanguageEnvironment{PythonEnv{true, "venv", "/venv", "virtualenv"}};
    c.file_changes_summary = FilesChangesSummary{{"d"}, {"u"}};
    c.file_changes_context = FilesChangesContext{{"d"}, {{"u", "snippet"}}};
    c.lint_error_flag = false;
    c.lint_errors = std::vector<Diagnostic>{{{1, 2, 3, 4}, "m", 4, "ts", std::nullopt, "file:///a"}};
    c.hash_rule_file_paths = std::vector<std::string>{};
    c.updated_rule_files = std::vector<TextPair>{{"a", "b"}};
    c.resolved_slash_commands = std::vector<ResolvedSlashCommandDTO>{{"n", "t", "full"}};

    const std::string text = json::to_json_text(c);
    auto back = json::from_text<Context>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
    EXPECT_EQ(json::to_json_text(*back), text);
    // The same record by position.
    boost::json::array by_position;
    const boost::json::value written = json::encode(c);
    for (const auto& kv : written.as_object()) by_position.push_back(kv.value());
    auto positional = json::from_value<Context>(by_position);
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(*positional, c);
}

}  // namespace
}  // namespace corvo::context
