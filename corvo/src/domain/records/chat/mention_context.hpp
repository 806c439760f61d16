#pragma once
// What the user mentioned in the chat input box: files, symbols, folders, document sets, web
// pages and page elements, logs, design files, lint errors, rule files, problems and slash
// commands. Written with every member present, absent ones as null.

#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::chat {

inline constexpr json::RecordOptions mention_written_with_nulls{.null_for_absent = true};

struct MentionHashFile {
    std::string file_path;
    std::optional<std::string> scheme;
    bool operator==(const MentionHashFile&) const = default;
};
CORVO_JSON_RECORD(MentionHashFile, (), (file_path, scheme))
constexpr json::RecordOptions corvo_json_options(const MentionHashFile*) { return mention_written_with_nulls; }

// Read from any 32-bit integer: 1 and 2 name their kinds, every other value is Unknown. Written as
// its number.
enum class MentionSymbolKind : std::int32_t { Unknown = 0, Class = 1, Function = 2 };
BOOST_DESCRIBE_ENUM(MentionSymbolKind, Unknown, Class, Function)

struct MentionHashSymbol {
    std::string file_path;
    std::string name;
    MentionSymbolKind symbol_kind = MentionSymbolKind::Unknown;
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;
    std::optional<std::string> scheme;
    bool operator==(const MentionHashSymbol&) const = default;
};
CORVO_JSON_RECORD(MentionHashSymbol, (), (file_path, name, symbol_kind, start_line, end_line, scheme))
constexpr json::RecordOptions corvo_json_options(const MentionHashSymbol*) { return mention_written_with_nulls; }

struct MentionHashFolders {
    std::string folder_path;
    std::string name;
    bool operator==(const MentionHashFolders&) const = default;
};
CORVO_JSON_RECORD(MentionHashFolders, (), (folder_path, name))

struct MentionHashDoc {
    std::optional<std::string> tag;
    std::string entry_point;
    std::string prefix;
    std::optional<std::int64_t> index_time;
    std::string doc_type;
    std::optional<std::string> project_id;
    std::optional<std::vector<std::string>> relative_globs_to_load;
    bool operator==(const MentionHashDoc&) const = default;
};
CORVO_JSON_RECORD(MentionHashDoc, (),
                  (tag, entry_point, prefix, index_time, doc_type, project_id, relative_globs_to_load))
constexpr json::RecordOptions corvo_json_options(const MentionHashDoc*) { return mention_written_with_nulls; }

struct MentionHashWeb {
    std::optional<std::string> link;
    std::optional<std::string> key_word;
    bool operator==(const MentionHashWeb&) const = default;
};
CORVO_JSON_RECORD(MentionHashWeb, (), (link, key_word))
constexpr json::RecordOptions corvo_json_options(const MentionHashWeb*) { return mention_written_with_nulls; }

using framework::tool::EditorRange;

struct MentionHashWebElement {
    std::string tag_name;
    std::string outer_html;
    std::map<std::string, std::string> computed_style;
    std::optional<std::string> file_path;
    std::optional<std::string> relative_path;
    std::optional<EditorRange> selection;
    bool operator==(const MentionHashWebElement&) const = default;
};
CORVO_JSON_RECORD(MentionHashWebElement, (),
                  (tag_name, outer_html, computed_style, file_path, relative_path, selection))
constexpr json::RecordOptions corvo_json_options(const MentionHashWebElement*) { return mention_written_with_nulls; }

struct LogMessageItem {
    std::string level;
    std::string message;
    bool operator==(const LogMessageItem&) const = default;
};
CORVO_JSON_RECORD(LogMessageItem, (), (level, message))
inline constexpr json::Rename log_message_item_renames[] = {{"level", "logLevel"}};
constexpr json::RecordOptions corvo_json_options(const LogMessageItem*) { return {.renames = log_message_item_renames}; }

struct MentionHashLog {
    std::string title;
    std::string source;
    std::vector<LogMessageItem> messages;
    std::optional<std::map<std::string, std::string>> extra;
    bool operator==(const MentionHashLog&) const = default;
};
CORVO_JSON_RECORD(MentionHashLog, (), (title, source, messages, extra))
constexpr json::RecordOptions corvo_json_options(const MentionHashLog*) { return mention_written_with_nulls; }

struct MentionFigmaFile {
    std::string file_path;
    bool operator==(const MentionFigmaFile&) const = default;
};
CORVO_JSON_RECORD(MentionFigmaFile, (), (file_path))

struct MentionFigma {
    std::vector<MentionFigmaFile> file_list;
    bool operator==(const MentionFigma&) const = default;
};
CORVO_JSON_RECORD(MentionFigma, (), (file_list))

// relatePath, scope and description are left out when absent.
struct MentionHashRuleFile {
    std::string rule_type;
    std::string name;
    std::string file_path;
    std::optional<std::string> relate_path;
    std::optional<std::string> scope;
    std::optional<std::string> description;
    std::string hash_type;
    bool operator==(const MentionHashRuleFile&) const = default;
};
CORVO_JSON_RECORD(MentionHashRuleFile, (), (rule_type, name, file_path, relate_path, scope, description, hash_type))
inline constexpr json::Rename rule_file_renames[] = {
    {"rule_type", "type"}, {"file_path", "filePath"}, {"relate_path", "relatePath"}};
constexpr json::RecordOptions corvo_json_options(const MentionHashRuleFile*) { return {.renames = rule_file_renames}; }

struct MentionHashProblemItem {
    std::string message;
    std::uint64_t severity = 0;
    std::optional<std::string> source;
    std::optional<std::string> code;
    std::string uri;
    std::optional<std::string> relate_path;
    std::uint64_t start_line_number = 0;
    std::uint64_t start_column = 0;
    std::uint64_t end_line_number = 0;
    std::uint64_t end_column = 0;
    bool operator==(const MentionHashProblemItem&) const = default;
};
CORVO_JSON_RECORD(MentionHashProblemItem, (),
                  (message, severity, source, code, uri, relate_path, start_line_number, start_column,
                   end_line_number, end_column))
constexpr json::RecordOptions corvo_json_options(const MentionHashProblemItem*) { return mention_written_with_nulls; }

struct MentionHashProblemFile {
    std::string uri;
    std::optional<std::string> relate_path;
    std::string file_name;
    std::uint64_t problem_count = 0;
    bool operator==(const MentionHashProblemFile&) const = default;
};
CORVO_JSON_RECORD(MentionHashProblemFile, (), (uri, relate_path, file_name, problem_count))
constexpr json::RecordOptions corvo_json_options(const MentionHashProblemFile*) { return mention_written_with_nulls; }

enum class SlashCommandType { skill, command, builtin, action };
BOOST_DESCRIBE_ENUM(SlashCommandType, skill, command, builtin, action)

struct SlashCommandInfo {
    std::string name;
    SlashCommandType command_type = SlashCommandType::skill;
    std::optional<std::string> full_content;
    bool operator==(const SlashCommandInfo&) const = default;
};
CORVO_JSON_RECORD(SlashCommandInfo, (), (name, command_type, full_content))
constexpr json::RecordOptions corvo_json_options(const SlashCommandInfo*) { return mention_written_with_nulls; }

struct MentionContext {
    std::optional<bool> only_mention;
    std::optional<bool> hash_workspace;
    std::optional<bool> hash_folder;
    std::optional<std::vector<MentionHashFile>> hash_files;
    std::optional<std::vector<MentionHashSymbol>> hash_symbols;
    std::optional<std::vector<MentionHashFolders>> hash_folders;
    std::optional<std::vector<MentionHashDoc>> hash_docs;
    std::optional<std::vector<MentionHashWeb>> hash_webs;
    std::optional<std::vector<MentionHashWebElement>> hash_web_elements;
    std::optional<std::vector<MentionHashLog>> hash_logs;
    std::optional<std::vector<MentionFigma>> hash_figma;
    std::optional<bool> hash_lint_error_flag;
    std::optional<std::vector<MentionHashRuleFile>> hash_rule_files;
    std::optional<std::vector<MentionHashProblemItem>> hash_problem_items;
    std::optional<std::vector<MentionHashProblemFile>> hash_problem_files;
    std::optional<std::vector<SlashCommandInfo>> hash_slash_command;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(MentionContext);
    bool operator==(const MentionContext&) const;
};
CORVO_JSON_RECORD(MentionContext, (),
                  (only_mention, hash_workspace, hash_folder, hash_files, hash_symbols, hash_folders, hash_docs,
                   hash_webs, hash_web_elements, hash_logs, hash_figma, hash_lint_error_flag, hash_rule_files,
                   hash_problem_items, hash_problem_files, hash_slash_command))
constexpr json::RecordOptions corvo_json_options(const MentionContext*) { return mention_written_with_nulls; }

}  // namespace corvo::chat

namespace corvo::json {
template <>
struct Codec<chat::MentionSymbolKind> {
    static Result<chat::MentionSymbolKind> decode(const bj::value& v, DecodeContext& ctx) {
        auto code = Codec<std::int32_t>::decode(v, ctx);
        if (!code) return std::unexpected(std::move(code.error()));
        if (*code == 1) return chat::MentionSymbolKind::Class;
        if (*code == 2) return chat::MentionSymbolKind::Function;
        return chat::MentionSymbolKind::Unknown;
    }
    static bj::value encode(chat::MentionSymbolKind k) { return bj::value(static_cast<std::int64_t>(k)); }
};
}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashFile);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashSymbol);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashFolders);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashDoc);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashWeb);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashWebElement);
CORVO_JSON_RECORD_EXTERN(corvo::chat::LogMessageItem);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashLog);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionFigmaFile);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionFigma);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashRuleFile);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashProblemItem);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionHashProblemFile);
CORVO_JSON_RECORD_EXTERN(corvo::chat::SlashCommandInfo);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MentionContext);
