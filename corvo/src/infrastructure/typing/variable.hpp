#pragma once
// Context variables: the pieces of code context placed into prompts (a code chunk, a text passage,
// a folder, a file, the top level of a file or class, a class, a method, an embedding match), as
// the IDE sends them and as the code knowledge graph returns them. Written as JSON with every key,
// absent members as null.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::typing {

// The shape shared by code chunks, text passages, file and class top levels and embedding matches.
struct ChunkVariable {
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string provider;  // the source that produced the item
    friend bool operator==(const ChunkVariable&, const ChunkVariable&) = default;
};
CORVO_JSON_RECORD(ChunkVariable, (), (file_path, start_line, end_line, content, provider))
using CodeVariable = ChunkVariable;
using TextVariable = ChunkVariable;
using FileTopLevelVariable = ChunkVariable;
using ClassTopLevelVariable = ChunkVariable;
using EmbeddingVariable = ChunkVariable;

struct FileInfo {
    std::string file_path;
    std::string content;
    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};
CORVO_JSON_RECORD(FileInfo, (), (file_path, content))

struct FolderVariable {
    std::string folder_tree;
    std::vector<FileInfo> useful_files;
    std::string file_path;
    std::string provider;
    friend bool operator==(const FolderVariable&, const FolderVariable&) = default;
};
CORVO_JSON_RECORD(FolderVariable, (), (folder_tree, useful_files, file_path, provider))

struct FileRule {
    std::string rule_name;
    boost::json::value globs;
    std::string content;
    boost::json::value rule_type;
    std::string description;
    friend bool operator==(const FileRule&, const FileRule&) = default;
};
CORVO_JSON_RECORD(FileRule, (), (rule_name, globs, content, rule_type, description))

struct FileVariable {
    std::string file_path;
    std::string content;
    std::string comment;
    std::optional<boost::json::value> linter_error;
    std::string provider;
    std::optional<std::string> processed_content;
    std::optional<std::vector<FileRule>> file_rules;
    friend bool operator==(const FileVariable&, const FileVariable&) = default;
};
CORVO_JSON_RECORD(FileVariable, (), (file_path, content, comment, linter_error, provider, processed_content, file_rules))
constexpr json::RecordOptions corvo_json_options(const FileVariable*) { return {.null_for_absent = true}; }

struct Member {
    std::string content;
    friend bool operator==(const Member&, const Member&) = default;
};
CORVO_JSON_RECORD(Member, (), (content))

struct MethodInfo {
    std::string file_path;
    std::string name;
    std::string comment;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string signature;
    friend bool operator==(const MethodInfo&, const MethodInfo&) = default;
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
    friend bool operator==(const ClassVariable&, const ClassVariable&) = default;
};
CORVO_JSON_RECORD(ClassVariable, (),
                  (file_path, name, comment, start_line, end_line, content, members, methods, test_functions, provider))

struct MethodVariable {
    std::string file_path;
    std::string name;
    std::string signature;
    std::string comment;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::vector<MethodInfo> callers;
    std::vector<MethodInfo> callees;
    std::vector<MethodInfo> test_functions;
    std::string provider;
    friend bool operator==(const MethodVariable&, const MethodVariable&) = default;
};
CORVO_JSON_RECORD(MethodVariable, (),
                  (file_path, name, signature, comment, start_line, end_line, content, callers, callees,
                   test_functions, provider))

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
    friend bool operator==(const Variable&, const Variable&) = default;

    // One retrieval result of the code knowledge graph: the first member present, in the order
    // code_chunk, embedding_chunk, text, folder, file, file_top_level, class, class_top_level,
    // method; nothing when the message carries none. `Message` has the graph's optional members
    // under the same names (class as `class_`).
    template <class Message>
    static std::optional<Variable> from_ckg_variable(const Message& message);
};
CORVO_JSON_RECORD(Variable, (),
                  (code_chunk, text, folder, file, file_top_level, class_, class_top_level, method, embedding_chunk))
inline constexpr json::Rename variable_renames[] = {{"class_", "class"}};
constexpr json::RecordOptions corvo_json_options(const Variable*) {
    return {.null_for_absent = true, .renames = variable_renames};
}

// The converted results in order, the messages without a member left out.
template <class Message>
std::vector<Variable> variables_from_ckg(const std::vector<Message>& messages) {
    std::vector<Variable> out;
    for (const auto& m : messages)
        if (auto v = Variable::from_ckg_variable(m)) out.push_back(std::move(*v));
    return out;
}

// Further context records decoded from the IDE.
struct RefInfo {
    std::string file_path;
    std::string name;
    std::string content;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
};
CORVO_JSON_RECORD(RefInfo, (), (file_path, name, content, start_line, end_line))

struct Range {
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
};
CORVO_JSON_RECORD(Range, (), (start_line, end_line))

struct BrowserCodeVariable {
    std::string source_code;
    std::string tag_name;
    std::string outer_html;
    boost::json::value computed_style;
};
CORVO_JSON_RECORD(BrowserCodeVariable, (), (source_code, tag_name, outer_html, computed_style))

struct LogMessage {
    std::string level;
    std::string message;
};
CORVO_JSON_RECORD(LogMessage, (), (level, message))

struct LogMessageVariable {
    std::string source;
    std::vector<LogMessage> messages;
    boost::json::value extra;
};
CORVO_JSON_RECORD(LogMessageVariable, (), (source, messages, extra))

struct TerminalContextVariable {
    std::string command;
    boost::json::value selection_lines;
    boost::json::value terminal_id;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
};
CORVO_JSON_RECORD(TerminalContextVariable, (), (command, selection_lines, terminal_id, start_line, end_line))

namespace detail {

inline std::string text_of(const auto& s) { return std::string(s); }

template <class Chunk>
ChunkVariable chunk(const Chunk& c) {
    return {text_of(c.file_path), static_cast<std::int32_t>(c.start_line), static_cast<std::int32_t>(c.end_line),
            text_of(c.content), text_of(c.provider)};
}

template <class Method>
MethodInfo method_info(const Method& m) {
    return {text_of(m.file_path), text_of(m.name),   text_of(m.comment),
            static_cast<std::int32_t>(m.start_line), static_cast<std::int32_t>(m.end_line),
            text_of(m.content), text_of(m.signature)};
}

template <class List>
std::vector<MethodInfo> method_infos(const List& list) {
    std::vector<MethodInfo> out;
    for (const auto& m : list) out.push_back(method_info(m));
    return out;
}

}  // namespace detail

template <class Message>
std::optional<Variable> Variable::from_ckg_variable(const Message& message) {
    Variable v;
    if (message.code_chunk) v.code_chunk = detail::chunk(*message.code_chunk);
    else if (message.embedding_chunk) v.embedding_chunk = detail::chunk(*message.embedding_chunk);
    else if (message.text) v.text = detail::chunk(*message.text);
    else if (message.folder) {
        FolderVariable f{detail::text_of(message.folder->folder_tree), {}, detail::text_of(message.folder->file_path),
                         detail::text_of(message.folder->provider)};
        for (const auto& u : message.folder->useful_files)
            f.useful_files.push_back({detail::text_of(u.file_path), detail::text_of(u.content)});
        v.folder = std::move(f);
    } else if (message.file) {
        FileVariable f;
        f.file_path = detail::text_of(message.file->file_path);
        f.content = detail::text_of(message.file->content);
        f.comment = detail::text_of(message.file->comment);
        f.provider = detail::text_of(message.file->provider);
        v.file = std::move(f);
    } else if (message.file_top_level) v.file_top_level = detail::chunk(*message.file_top_level);
    else if (message.class_) {
        const auto& c = *message.class_;
        ClassVariable out;
        out.file_path = detail::text_of(c.file_path);
        out.name = detail::text_of(c.name);
        out.comment = detail::text_of(c.comment);
        out.start_line = static_cast<std::int32_t>(c.start_line);
        out.end_line = static_cast<std::int32_t>(c.end_line);
        out.content = detail::text_of(c.content);
        for (const auto& m : c.members) out.members.push_back({detail::text_of(m)});
        out.methods = detail::method_infos(c.methods);
        out.test_functions = detail::method_infos(c.test_functions);
        out.provider = detail::text_of(c.provider);
        v.class_ = std::move(out);
    } else if (message.class_top_level) v.class_top_level = detail::chunk(*message.class_top_level);
    else if (message.method) {
        const auto& m = *message.method;
        MethodVariable out;
        out.file_path = detail::text_of(m.file_path);
        out.name = detail::text_of(m.name);
        out.signature = detail::text_of(m.signature);
        out.comment = detail::text_of(m.comment);
        out.start_line = static_cast<std::int32_t>(m.start_line);
        out.end_line = static_cast<std::int32_t>(m.end_line);
        out.content = detail::text_of(m.content);
        out.callers = detail::method_infos(m.callers);
        out.callees = detail::method_infos(m.callees);
        out.test_functions = detail::method_infos(m.test_functions);
        out.provider = detail::text_of(m.provider);
        v.method = std::move(out);
    } else return std::nullopt;
    return v;
}

}  // namespace corvo::typing
