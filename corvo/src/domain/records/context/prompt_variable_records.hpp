#pragma once
// Prompt variables: the pieces of code and text attached to a chat request (a code chunk, a text,
// a folder, a file, the top level of a file or class, a class, a method, an embedding match), and
// the code recalled from the user's interaction history. They travel in a turn's render context
// and in the render input of a prompt. Every key is written in declaration order, absent values as
// null, except `file_rules` of a file and `rule_type` and `description` of a rule, which are left
// out when absent.

#include "corvo/base/json_codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::context {

// Code chunks, texts and embedding matches share one layout but stay distinct records: their
// names appear in error texts.
struct CodeVariable {
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string provider;  // who produced the item
    bool operator==(const CodeVariable&) const = default;
};
CORVO_JSON_RECORD(CodeVariable, (), (file_path, start_line, end_line, content, provider))

struct TextVariable {
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string provider;
    bool operator==(const TextVariable&) const = default;
};
CORVO_JSON_RECORD(TextVariable, (), (file_path, start_line, end_line, content, provider))

struct EmbeddingVariable {
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string provider;
    bool operator==(const EmbeddingVariable&) const = default;
};
CORVO_JSON_RECORD(EmbeddingVariable, (), (file_path, start_line, end_line, content, provider))

struct FileTopLevelVariable {
    std::string file_path;
    std::string content;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string provider;
    bool operator==(const FileTopLevelVariable&) const = default;
};
CORVO_JSON_RECORD(FileTopLevelVariable, (), (file_path, content, start_line, end_line, provider))

struct ClassTopLevelVariable {
    std::string content;
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string provider;
    bool operator==(const ClassTopLevelVariable&) const = default;
};
CORVO_JSON_RECORD(ClassTopLevelVariable, (), (content, file_path, start_line, end_line, provider))

struct FileInfo {
    std::string file_path;
    std::string content;
    bool operator==(const FileInfo&) const = default;
};
CORVO_JSON_RECORD(FileInfo, (), (file_path, content))

struct FolderVariable {
    std::string folder_tree;  // the folder rendered as a tree
    std::vector<FileInfo> useful_files;
    std::string file_path;
    std::string provider;
    bool operator==(const FolderVariable&) const = default;
};
CORVO_JSON_RECORD(FolderVariable, (), (folder_tree, useful_files, file_path, provider))

// A rule file that applies to a file. `globs` holds the patterns as one text.
struct FileRule {
    std::string rule_name;
    std::string globs;
    std::string content;
    std::optional<std::string> rule_type;
    std::optional<std::string> description;
    bool operator==(const FileRule&) const = default;
};
CORVO_JSON_RECORD(FileRule, (), (rule_name, globs, content, rule_type, description))
inline constexpr std::array<std::string_view, 2> file_rule_left_out = {"rule_type", "description"};
constexpr json::RecordOptions corvo_json_options(const FileRule*) {
    return {.null_for_absent = true, .left_out_when_absent = file_rule_left_out};
}

struct FileVariable {
    std::string file_path;
    std::optional<std::string> content;
    std::optional<std::string> comment;
    std::optional<std::string> linter_error;
    std::string provider;
    std::optional<std::string> processed_content;
    std::optional<std::vector<FileRule>> file_rules;
    bool operator==(const FileVariable&) const = default;
};
CORVO_JSON_RECORD(FileVariable, (),
                  (file_path, content, comment, linter_error, provider, processed_content, file_rules))
inline constexpr std::array<std::string_view, 1> file_variable_left_out = {"file_rules"};
constexpr json::RecordOptions corvo_json_options(const FileVariable*) {
    return {.null_for_absent = true, .left_out_when_absent = file_variable_left_out};
}

// The source text of one member of a class.
struct Member {
    std::string content;
    bool operator==(const Member&) const = default;
};
CORVO_JSON_RECORD(Member, (), (content))

// A method related to a class or a method.
struct MethodInfo {
    std::string file_path;
    std::string name;
    std::string comment;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string signature;
    bool operator==(const MethodInfo&) const = default;
};
CORVO_JSON_RECORD(MethodInfo, (), (file_path, name, comment, start_line, end_line, content, signature))

struct ClassVariable {
    std::string file_path;
    std::string name;
    std::string comment;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::vector<Member> members;
    std::vector<MethodInfo> methods;
    std::vector<MethodInfo> test_functions;
    std::string provider;
    bool operator==(const ClassVariable&) const = default;
};
CORVO_JSON_RECORD(ClassVariable, (),
                  (file_path, name, comment, start_line, end_line, content, members, methods, test_functions,
                   provider))

struct MethodVariable {
    std::string file_path;
    std::string name;
    std::optional<std::string> signature;
    std::optional<std::string> comment;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::optional<std::vector<MethodInfo>> callers;
    std::optional<std::vector<MethodInfo>> callees;
    std::optional<std::vector<MethodInfo>> test_functions;
    std::string provider;
    bool operator==(const MethodVariable&) const = default;
};
CORVO_JSON_RECORD(MethodVariable, (),
                  (file_path, name, signature, comment, start_line, end_line, content, callers, callees,
                   test_functions, provider))
constexpr json::RecordOptions corvo_json_options(const MethodVariable*) { return {.null_for_absent = true}; }

// One prompt variable: the kind that is set names it. Nothing limits how many are set; all nine
// keys are always written.
struct Variable {
    std::optional<CodeVariable> code_chunk;
    std::optional<TextVariable> text;
    std::optional<FolderVariable> folder;
    std::optional<FileVariable> file;
    std::optional<FileTopLevelVariable> file_top_level;
    std::optional<ClassVariable> class_;
    std::optional<ClassTopLevelVariable> class_top_level;
    std::optional<MethodVariable> method;
    std::optional<EmbeddingVariable> embedding_chunk;
    bool operator==(const Variable&) const = default;
};
CORVO_JSON_RECORD(Variable, (),
                  (code_chunk, text, folder, file, file_top_level, class_, class_top_level, method, embedding_chunk))
inline constexpr json::Rename variable_renames[] = {{"class_", "class"}};
constexpr json::RecordOptions corvo_json_options(const Variable*) {
    return {.null_for_absent = true, .renames = variable_renames};
}

// A piece of code recalled from the user's interaction history by the code knowledge graph.
struct UserInteractionContext {
    std::string project_id;
    std::string context_type;
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string recall_type;
    std::string ckg_entity_id;  // the entity in the code knowledge graph
    bool operator==(const UserInteractionContext&) const = default;
};
CORVO_JSON_RECORD(UserInteractionContext, (),
                  (project_id, context_type, file_path, start_line, end_line, content, recall_type, ckg_entity_id))

}  // namespace corvo::context

CORVO_JSON_RECORD_EXTERN(corvo::context::CodeVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::TextVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::EmbeddingVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::FileTopLevelVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::ClassTopLevelVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::FileInfo);
CORVO_JSON_RECORD_EXTERN(corvo::context::FolderVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::FileRule);
CORVO_JSON_RECORD_EXTERN(corvo::context::FileVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::Member);
CORVO_JSON_RECORD_EXTERN(corvo::context::MethodInfo);
CORVO_JSON_RECORD_EXTERN(corvo::context::ClassVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::MethodVariable);
CORVO_JSON_RECORD_EXTERN(corvo::context::Variable);
CORVO_JSON_RECORD_EXTERN(corvo::context::UserInteractionContext);
