#include "domain/records/chat/mention_context.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvo::chat {
namespace {

std::string mention_text(const auto& v) { return json::to_text(json::encode(v)); }

TEST(MentionContext, NothingSetWritesSixteenNulls) {
    EXPECT_EQ(mention_text(MentionContext{}),
              R"({"only_mention":null,"hash_workspace":null,"hash_folder":null,"hash_files":null,)"
              R"("hash_symbols":null,"hash_folders":null,"hash_docs":null,"hash_webs":null,"hash_web_elements":null,)"
              R"("hash_logs":null,"hash_figma":null,"hash_lint_error_flag":null,"hash_rule_files":null,)"
              R"("hash_problem_items":null,"hash_problem_files":null,"hash_slash_command":null})");
}

TEST(MentionContext, EmptyListsStayArraysAndMembersKeepTheirPlace) {
    MentionContext m;
    m.only_mention = true;
    m.hash_files = std::vector<MentionHashFile>{};
    m.hash_lint_error_flag = false;
    m.hash_slash_command = std::vector<SlashCommandInfo>{{"review", SlashCommandType::builtin, std::nullopt}};
    EXPECT_EQ(mention_text(m),
              R"({"only_mention":true,"hash_workspace":null,"hash_folder":null,"hash_files":[],)"
              R"("hash_symbols":null,"hash_folders":null,"hash_docs":null,"hash_webs":null,"hash_web_elements":null,)"
              R"("hash_logs":null,"hash_figma":null,"hash_lint_error_flag":false,"hash_rule_files":null,)"
              R"("hash_problem_items":null,"hash_problem_files":null,)"
              R"("hash_slash_command":[{"name":"review","command_type":"builtin","full_content":null}]})");
}

TEST(MentionContext, ElementRecordsWriteTheirOwnKeys) {
    MentionHashRuleFile rule{"rule", "r1", "/w/.rules/a.md", std::nullopt, std::nullopt, std::nullopt, "file"};
    MentionHashRuleFile full_rule{"rule", "r2", "/w/b.md", "b.md", "project", "d", "folder"};
    MentionHashWebElement element{"div", "<div/>", {{"color", "red"}}, std::nullopt, std::nullopt, std::nullopt};
    MentionHashWebElement selected = element;
    selected.selection = EditorRange{1, 2, 3, 4};
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {mention_text(MentionHashFile{"/a.cpp", std::nullopt}), R"({"file_path":"/a.cpp","scheme":null})"},
        {mention_text(MentionHashSymbol{"/a.cpp", "f", 12, 3, 9, "file"}),
         R"({"file_path":"/a.cpp","name":"f","symbol_kind":12,"start_line":3,"end_line":9,"scheme":"file"})"},
        {mention_text(MentionHashFolders{"/w/src", "src"}), R"({"folder_path":"/w/src","name":"src"})"},
        {mention_text(MentionHashDoc{std::nullopt, "https://d", "p", -5, "web", std::nullopt, std::nullopt}),
         R"({"tag":null,"entry_point":"https://d","prefix":"p","index_time":-5,"doc_type":"web","project_id":null,"relative_globs_to_load":null})"},
        {mention_text(MentionHashWeb{}), R"({"link":null,"key_word":null})"},
        {mention_text(element),
         R"({"tag_name":"div","outer_html":"<div/>","computed_style":{"color":"red"},"file_path":null,"relative_path":null,"selection":null})"},
        {mention_text(selected.selection),
         R"({"startLineNumber":1,"startColumn":2,"endLineNumber":3,"endColumn":4})"},
        {mention_text(MentionHashLog{"build", "terminal", {{"error", "boom"}}, std::nullopt}),
         R"({"title":"build","source":"terminal","messages":[{"logLevel":"error","message":"boom"}],"extra":null})"},
        {mention_text(MentionFigma{{{"/d.fig"}}}), R"({"file_list":[{"file_path":"/d.fig"}]})"},
        {mention_text(rule), R"({"type":"rule","name":"r1","filePath":"/w/.rules/a.md","hash_type":"file"})"},
        {mention_text(full_rule),
         R"({"type":"rule","name":"r2","filePath":"/w/b.md","relatePath":"b.md","scope":"project","description":"d","hash_type":"folder"})"},
        {mention_text(MentionHashProblemItem{"unused", 2, std::nullopt, "W1", "file:///a", std::nullopt, 1, 2, 3, 4}),
         R"({"message":"unused","severity":2,"source":null,"code":"W1","uri":"file:///a","relate_path":null,"start_line_number":1,"start_column":2,"end_line_number":3,"end_column":4})"},
        {mention_text(MentionHashProblemFile{"file:///a", "a", "a.cpp", 7}),
         R"({"uri":"file:///a","relate_path":"a","file_name":"a.cpp","problem_count":7})"},
        {mention_text(SlashCommandInfo{"s", SlashCommandType::skill, "body"}),
         R"({"name":"s","command_type":"skill","full_content":"body"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    const char* kinds[] = {"skill", "command", "builtin", "action"};
    for (int code = 0; code < 4; ++code)
        EXPECT_EQ(mention_text(static_cast<SlashCommandType>(code)), std::string("\"") + kinds[code] + "\"");
}

TEST(MentionContext, ReadsBackWhatItWrites) {
    const std::string written =
        R"({"only_mention":false,"hash_workspace":true,"hash_folder":null,"hash_files":[{"file_path":"/a","scheme":null}],)"
        R"("hash_symbols":null,"hash_folders":null,"hash_docs":null,"hash_webs":null,"hash_web_elements":null,)"
        R"("hash_logs":[{"title":"t","source":"s","messages":[{"logLevel":"warn","message":"m"}],"extra":{"k":"v"}}],)"
        R"("hash_figma":null,"hash_lint_error_flag":null,)"
        R"("hash_rule_files":[{"type":"rule","name":"n","filePath":"/f","scope":"user","hash_type":"file"}],)"
        R"("hash_problem_items":null,"hash_problem_files":null,)"
        R"("hash_slash_command":[{"name":"x","command_type":"action","full_content":null}]})";
    auto m = json::from_text<MentionContext>(written);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(mention_text(*m), written);
    EXPECT_EQ((*m).hash_rule_files->at(0).scope, "user");
    EXPECT_FALSE((*m).hash_rule_files->at(0).relate_path);

    struct Bad {
        std::string input;
        std::string message;
    } bad[] = {
        {R"({"hash_slash_command":[{"name":"x","command_type":"macro"}]})",
         "unknown variant `macro`, expected one of `skill`, `command`, `builtin`, `action`"},
        {R"({"hash_rule_files":[{"type":"rule","name":"n","file_path":"/f","hash_type":"file"}]})",
         "missing field `filePath`"},
        {R"({"hash_logs":[{"title":"t","source":"s","messages":[{"level":"warn","message":"m"}]}]})",
         "missing field `logLevel`"},
    };
    for (const auto& b : bad) {
        auto r = json::from_text<MentionContext>(b.input);
        ASSERT_FALSE(r) << b.input;
        EXPECT_EQ(r.error().message, b.message);
    }
}

}  // namespace
}  // namespace corvo::chat
