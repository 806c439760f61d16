#include "domain/records/context/prompt_variable_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvo::context {
namespace {

template <class T>
std::string read_error(const std::string& text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("read") : r.error().message;
}

FileVariable file_of(std::string path, std::string provider) {
    FileVariable f;
    f.file_path = std::move(path);
    f.provider = std::move(provider);
    return f;
}

const std::string code = R"({"file_path":"a.cpp","start_line":1,"end_line":2,"content":"x","provider":"p"})";
const std::string method_info =
    R"({"file_path":"a","name":"f","comment":"","start_line":1,"end_line":2,"content":"c","signature":"f"})";

TEST(PromptVariableRecords, ReadingAcceptsAndRejectsAsTheRecordsSay) {
    struct Case {
        std::string got;
        std::string want;  // "read", or a fragment of the error
    };
    const std::vector<Case> cases = {
        // A variable: any combination of kinds, none required; null is none.
        {read_error<Variable>("{}"), "read"},
        {read_error<Variable>(R"({"code_chunk":null})"), "read"},
        {read_error<Variable>(R"({"file":{"file_path":"a","provider":"p"}})"), "read"},
        {read_error<Variable>(R"({"text":5})"), "invalid type: integer `5`, expected struct TextVariable"},
        {read_error<Variable>(R"({"class":"c"})"), "expected struct ClassVariable"},
        {read_error<Variable>("[null,null,null,null,null,null,null,null,null]"), "read"},
        {read_error<Variable>("[null,null,null,null,null,null,null,null]"),
         "invalid length 8, expected struct Variable with 9 elements"},
        // Shared chunk layout, by position too.
        {read_error<CodeVariable>(code), "read"},
        {read_error<CodeVariable>(R"({"file_path":"a","start_line":-1,"end_line":0,"content":"","provider":"p","n":3})"),
         "read"},
        {read_error<CodeVariable>(R"({"file_path":"a","start_line":2147483648,"end_line":0,"content":"","provider":"p"})"),
         "invalid value: integer `2147483648`, expected i32"},
        {read_error<CodeVariable>(R"({"file_path":"a","start_line":1.5,"end_line":0,"content":"","provider":"p"})"),
         "expected i32"},
        {read_error<CodeVariable>(R"({"file_path":"a","start_line":"1","end_line":0,"content":"","provider":"p"})"),
         "expected i32"},
        {read_error<CodeVariable>(R"({"file_path":"a","start_line":1,"end_line":2,"content":"x"})"),
         "missing field `provider`"},
        {read_error<CodeVariable>("{}"), "missing field `file_path`"},
        {read_error<CodeVariable>(R"({"file_path":"a","file_path":"b","start_line":1,"end_line":2,"content":"","provider":""})"),
         "duplicate field `file_path`"},
        {read_error<CodeVariable>(R"(["a.cpp",1,2,"x","p"])"), "read"},
        {read_error<CodeVariable>(R"(["a.cpp",1])"), "invalid length 2, expected struct CodeVariable with 5 elements"},
        {read_error<CodeVariable>(R"(["a.cpp",1,2,"x","p","q"])"), "invalid length 6, expected fewer elements in array"},
        {read_error<EmbeddingVariable>("[]"), "struct EmbeddingVariable with 5 elements"},
        {read_error<FileTopLevelVariable>(R"(["a","content",1,2,"p"])"), "read"},
        {read_error<ClassTopLevelVariable>(R"(["content","a",1,2,"p"])"), "read"},
        // Classes require their lists and texts; methods make them optional.
        {read_error<ClassVariable>(R"({"file_path":"a","name":"C","comment":"","start_line":1,"end_line":2,)"
                                   R"("content":"","members":[],"methods":[],"provider":"p"})"),
         "missing field `test_functions`"},
        {read_error<ClassVariable>(R"(["a","C"])"), "invalid length 2, expected struct ClassVariable with 10 elements"},
        {read_error<MethodVariable>(R"({"file_path":"a","name":"f","start_line":1,"end_line":2,"content":"","provider":"p"})"),
         "read"},
        {read_error<MethodVariable>(R"({"file_path":"a","name":"f","signature":null,"callers":null,"start_line":1,)"
                                    R"("end_line":2,"content":"","provider":"p"})"),
         "read"},
        {read_error<MethodVariable>(R"(["a","f"])"), "invalid length 2, expected struct MethodVariable with 11 elements"},
        {read_error<MethodVariable>(R"({"file_path":"a","name":"f","start_line":1,"end_line":2,"content":"","provider":"p",)"
                                    R"("callers":[{"file_path":"a"}]})"),
         "missing field `name`"},
        {read_error<MethodInfo>(method_info), "read"},
        {read_error<MethodInfo>(R"({"file_path":"a","name":"f","comment":"","start_line":1,"end_line":2,"content":"c"})"),
         "missing field `signature`"},
        // Files: only the path and the provider are required.
        {read_error<FileVariable>(R"({"file_path":"a","provider":"p"})"), "read"},
        {read_error<FileVariable>(R"({"file_path":"a"})"), "missing field `provider`"},
        {read_error<FileVariable>(R"({"file_path":"a","provider":"p","file_rules":null})"), "read"},
        {read_error<FileVariable>(R"(["a"])"), "invalid length 1, expected struct FileVariable with 7 elements"},
        {read_error<FileRule>(R"({"rule_name":"r","globs":"*.ts","content":"c"})"), "read"},
        {read_error<FileRule>(R"({"rule_name":"r","globs":["*.ts"],"content":"c"})"),
         "invalid type: sequence, expected a string"},
        {read_error<FolderVariable>(R"({"folder_tree":"t","useful_files":[{"file_path":"a"}],"file_path":"d","provider":"p"})"),
         "missing field `content`"},
        {read_error<Member>("{}"), "missing field `content`"},
        // Recalled interaction code: all eight keys required.
        {read_error<UserInteractionContext>(R"({"project_id":"p","context_type":"t","file_path":"f","start_line":-1,)"
                                            R"("end_line":3,"content":"c","recall_type":"r","ckg_entity_id":"e"})"),
         "read"},
        {read_error<UserInteractionContext>(R"({"project_id":"p","type":"t","file_path":"f","start_line":1,)"
                                            R"("end_line":3,"content":"c","recall_type":"r","ckg_entity_id":"e"})"),
         "missing field `context_type`"},
        {read_error<UserInteractionContext>(R"(["p","t","f",1])"),
         "invalid length 4, expected struct UserInteractionContext with 8 elements"},
        {read_error<std::optional<std::vector<UserInteractionContext>>>("null"), "read"},
    };
    for (const auto& c : cases) EXPECT_NE(c.got.find(c.want), std::string::npos) << c.got << " / want: " << c.want;
}

TEST(PromptVariableRecords, WhatIsReadIsTheKindThatIsSet) {
    auto file = json::from_text<Variable>(R"({"file":{"file_path":"a","provider":"p"}})");
    ASSERT_TRUE(file);
    Variable want;
    want.file = file_of("a", "p");
    EXPECT_EQ(*file, want);
    auto by_position = json::from_text<CodeVariable>(R"(["a.cpp",-1,2,"x","p"])");
    ASSERT_TRUE(by_position);
    EXPECT_EQ(*by_position, (CodeVariable{"a.cpp", -1, 2, "x", "p"}));
    auto method = json::from_text<MethodVariable>(
        R"({"file_path":"a","name":"f","start_line":1,"end_line":2,"content":"","provider":"p"})");
    ASSERT_TRUE(method);
    EXPECT_FALSE(method->signature || method->comment || method->callers || method->callees || method->test_functions);
}

TEST(PromptVariableRecords, WrittenFormKeepsEachRecordsOrderAndLeavesOutOnlyRulesAndTheirOptionals) {
    MethodVariable method{"m.cpp", "f", std::nullopt, "doc", 3, 4, "body", std::nullopt,
                          std::vector<MethodInfo>{{"a", "g", "", 1, 2, "c", "g"}}, std::nullopt, "p"};
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {json::to_json_text(file_of("a", "p")),
         R"({"file_path":"a","content":null,"comment":null,"linter_error":null,"provider":"p","processed_content":null})"},
        {json::to_json_text(FileVariable{"a", "x", std::nullopt, std::nullopt, "p", std::nullopt, std::vector<FileRule>{}}),
         R"({"file_path":"a","content":"x","comment":null,"linter_error":null,"provider":"p","processed_content":null,"file_rules":[]})"},
        {json::to_json_text(FileRule{"r", "*.ts", "c", std::nullopt, std::nullopt}),
         R"({"rule_name":"r","globs":"*.ts","content":"c"})"},
        {json::to_json_text(FileRule{"r", "*.ts", "c", std::nullopt, "d"}),
         R"({"rule_name":"r","globs":"*.ts","content":"c","description":"d"})"},
        {json::to_json_text(FileRule{"r", "*.ts", "c", "always", "d"}),
         R"({"rule_name":"r","globs":"*.ts","content":"c","rule_type":"always","description":"d"})"},
        {json::to_json_text(Variable{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, method, std::nullopt}),
         R"({"code_chunk":null,"text":null,"folder":null,"file":null,"file_top_level":null,"class":null,)"
         R"("class_top_level":null,"method":{"file_path":"m.cpp","name":"f","signature":null,"comment":"doc",)"
         R"("start_line":3,"end_line":4,"content":"body","callers":null,"callees":[{"file_path":"a","name":"g",)"
         R"("comment":"","start_line":1,"end_line":2,"content":"c","signature":"g"}],"test_functions":null,)"
         R"("provider":"p"},"embedding_chunk":null})"},
        {json::to_json_text(ClassVariable{"c.h", "C", "", 1, 9, "class C", {{"int x;"}}, {}, {}, "p"}),
         R"({"file_path":"c.h","name":"C","comment":"","start_line":1,"end_line":9,"content":"class C",)"
         R"("members":[{"content":"int x;"}],"methods":[],"test_functions":[],"provider":"p"})"},
        {json::to_json_text(ClassTopLevelVariable{"top", "c.h", 1, 2, "p"}),
         R"({"content":"top","file_path":"c.h","start_line":1,"end_line":2,"provider":"p"})"},
        {json::to_json_text(FileTopLevelVariable{"f.h", "top", 1, 2, "p"}),
         R"({"file_path":"f.h","content":"top","start_line":1,"end_line":2,"provider":"p"})"},
        {json::to_json_text(TextVariable{"t.md", 1, 2, "top", "p"}),
         R"({"file_path":"t.md","start_line":1,"end_line":2,"content":"top","provider":"p"})"},
        {json::to_json_text(FolderVariable{"tree", {{"a", "x"}}, "d", "p"}),
         R"({"folder_tree":"tree","useful_files":[{"file_path":"a","content":"x"}],"file_path":"d","provider":"p"})"},
        {json::to_json_text(UserInteractionContext{"p", "edit", "f", -1, 3, "c", "recent", "e"}),
         R"({"project_id":"p","context_type":"edit","file_path":"f","start_line":-1,"end_line":3,"content":"c",)"
         R"("recall_type":"recent","ckg_entity_id":"e"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PromptVariableRecords, EveryKindComesBackAsItWasWritten) {
    Variable all{
        CodeVariable{"a", 1, 2, "c", "p"},
        TextVariable{"b", -3, 4, "t", "p"},
        FolderVariable{"tree", {{"x", "y"}}, "d", "p"},
        FileVariable{"f", "c", std::nullopt, "lint", "p", "pc",
                     std::vector<FileRule>{{"r", "*", "c", "manual", std::nullopt}}},
        FileTopLevelVariable{"g", "top", 0, 0, "p"},
        ClassVariable{"h", "C", "doc", 1, 2, "class C", {{"m"}}, {{"h", "f", "", 1, 1, "", "f()"}}, {}, "p"},
        ClassTopLevelVariable{"ctop", "h", 1, 2, "p"},
        MethodVariable{"i", "f", "f()", std::nullopt, 1, 2, "{}", std::vector<MethodInfo>{}, std::nullopt,
                       std::vector<MethodInfo>{{"t", "test_f", "", 5, 6, "", "test_f()"}}, "p"},
        EmbeddingVariable{"j", 7, 8, "e", "emb"},
    };
    const std::string text = json::to_json_text(all);
    auto back = json::from_text<Variable>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, all);
    EXPECT_EQ(json::to_json_text(*back), text);
}

}  // namespace
}  // namespace corvo::context
