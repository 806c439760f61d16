/*
 * Turns the JSON arguments of a v3 agent's tool call into plain comparable structs and back.
 * CORVO_JSON_RECORD names the members a codec reads and writes, an optional corvo_json_options
 * overload adjusts key names, fallbacks and the writing of absent values, and CORVO_TOOL_PARAMS
 * ties a record to a name string. Nested records, such as the questions or edits of a call, are
 * handled under their own options. RunMcpParams has a hand-written Codec instead, since its keys
 * are not known beforehand. The extern list at the end leaves the generated codecs to be compiled
 * once.
 */
#pragma once
// Parameter records of the v3 agents' tools. Each is read from a JSON object by key (unknown keys
// ignored) or, unless it says otherwise, from an array of its values in order; defaulted members
// keep their initial value when missing. Written back with the keys in declaration order.

#include "framework/tool/typed_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::tools {

// A new member has to be added to the CORVO_JSON_RECORD list as well: the codec knows the names in
// that list, while operator== compares the members of the struct.
struct KnowledgeParams {
    std::string command;
    std::string title;
    bool operator==(const KnowledgeParams&) const = default;
};
// The order of the names is part of the format, as it also gives the positions of an array their
// meaning. Swapping the two would turn ["a", "b"] from command a and title b into the opposite.
CORVO_JSON_RECORD(KnowledgeParams, (), (command, title))
inline constexpr std::string_view knowledge_defaulted[] = {"title"};
// The pointer only selects the overload by record type and is never read. The function stands in
// the record's namespace, where argument-dependent lookup finds it. {"command": "x"} reads with an
// empty title; command is not in the list and has no fallback.
constexpr json::RecordOptions corvo_json_options(const KnowledgeParams*) {
    // The designators must follow the order in which RecordOptions declares its fields, or this
    // does not compile. The list is a namespace-scope constant, so a view of it stays valid after
    // the return.
    return {.defaulted = knowledge_defaulted, .short_array_at_field = true};
}
// The string is a literal of its own and not the C++ path of the struct: it has a domain segment
// and one for the tool. Renaming or moving the struct leaves it unchanged.
CORVO_TOOL_PARAMS(KnowledgeParams, "corvo::domain::agent_v3::tools::knowledge::KnowledgeParams")

struct CompleteParams {
    std::string conclusion;
    bool operator==(const CompleteParams&) const = default;
};
// No options overload follows, so conclusion has no fallback when its key is missing.
CORVO_JSON_RECORD(CompleteParams, (), (conclusion))
CORVO_TOOL_PARAMS(CompleteParams, "corvo::domain::agent_v3::tools::complete::CompleteParams")

struct OptionItem {
    std::string label;
    std::string description;
    bool operator==(const OptionItem&) const = default;
};
CORVO_JSON_RECORD(OptionItem, (), (label, description))
inline constexpr std::string_view option_item_defaulted[] = {"label", "description"};
// Both members have a fallback, so {} reads as an option with two empty strings, and a missing
// label cannot be told from one given as "".
constexpr json::RecordOptions corvo_json_options(const OptionItem*) {
    return {.defaulted = option_item_defaulted, .short_array_at_field = true};
}

struct QuestionItem {
    std::string question;
    std::string header;
    // Each element is read under OptionItem's options, not under those of this record.
    std::vector<OptionItem> options;
    bool multi_select = false;
    bool operator==(const QuestionItem&) const = default;
};
CORVO_JSON_RECORD(QuestionItem, (), (question, header, options, multi_select))
inline constexpr std::string_view question_item_defaulted[] = {"question", "header", "options", "multi_select"};
// Maps a member name to its JSON key. The defaulted list goes by member name, so multi_select
// stands in both tables although JSON has "multiSelect".
inline constexpr json::Rename question_item_renames[] = {{"multi_select", "multiSelect"}};
constexpr json::RecordOptions corvo_json_options(const QuestionItem*) {
    return {.renames = question_item_renames, .defaulted = question_item_defaulted, .short_array_at_field = true};
}

// "custom_input" is left out when not given.
struct QuestionAnswer {
    std::vector<std::string> selected_options;
    std::optional<std::string> custom_input;
    bool operator==(const QuestionAnswer&) const = default;
};
CORVO_JSON_RECORD(QuestionAnswer, (), (selected_options, custom_input))
inline constexpr std::string_view question_answer_defaulted[] = {"selected_options"};
// custom_input needs no entry in the list, because a missing optional is simply held as nullopt.
constexpr json::RecordOptions corvo_json_options(const QuestionAnswer*) {
    return {.defaulted = question_answer_defaulted, .short_array_at_field = true};
}

// "answers" is left out when not given.
struct AskUserQuestionParams {
    std::vector<QuestionItem> questions;
    // nullopt and an empty vector are different states: the second is written as [].
    std::optional<std::vector<QuestionAnswer>> answers;
    bool operator==(const AskUserQuestionParams&) const = default;
};
CORVO_JSON_RECORD(AskUserQuestionParams, (), (questions, answers))
inline constexpr std::string_view ask_user_question_defaulted[] = {"questions"};
// {} reads as no questions and no answers, and is written back as {"questions": []}.
constexpr json::RecordOptions corvo_json_options(const AskUserQuestionParams*) {
    return {.defaulted = ask_user_question_defaulted, .short_array_at_field = true};
}
CORVO_TOOL_PARAMS(AskUserQuestionParams,
                  "corvo::domain::agent_v3::tools::ask_user_question::AskUserQuestionParams")

struct CompactFakeParams {
    std::string summary;
    // The initializer serves records built in C++. As is_finish is in no defaulted list, it is not
    // a fallback for a missing key.
    bool is_finish = false;
    // Has three states, true, false and not given; the last is written null through the option
    // below.
    std::optional<bool> hide;
    bool operator==(const CompactFakeParams&) const = default;
};
CORVO_JSON_RECORD(CompactFakeParams, (), (summary, is_finish, hide))
constexpr json::RecordOptions corvo_json_options(const CompactFakeParams*) { return {.null_for_absent = true}; }
CORVO_TOOL_PARAMS(CompactFakeParams, "corvo::domain::agent_v3::tools::compact_fake::CompactFakeParams")

// Shown with "title" null when not given.
struct ExitPlanModeParams {
    // In the array form the title takes the first place and the plan the second, even though the
    // title is the optional one.
    std::optional<std::string> title;
    std::string plan;
    bool operator==(const ExitPlanModeParams&) const = default;
};
CORVO_JSON_RECORD(ExitPlanModeParams, (), (title, plan))
constexpr json::RecordOptions corvo_json_options(const ExitPlanModeParams*) { return {.null_for_absent = true}; }
CORVO_TOOL_PARAMS(ExitPlanModeParams, "corvo::domain::agent_v3::tools::exit_plan_mode::ExitPlanModeParams")

struct SkillParams {
    std::string name;
    bool operator==(const SkillParams&) const = default;
};
CORVO_JSON_RECORD(SkillParams, (), (name))
CORVO_TOOL_PARAMS(SkillParams, "corvo::domain::agent_v3::tools::skill::SkillParams")

// The record's name is spelled so on the wire of its errors.
struct ReadParmas {
    std::string file_path;
    // Signed 32-bit: values above 2147483647 cannot be held, while a negative one fits the type
    // and is left to the user of the record to judge.
    std::optional<std::int32_t> offset;
    std::optional<std::int32_t> limit;
    bool operator==(const ReadParmas&) const = default;
};
// {"file_path": "a"} is written back as {"file_path": "a", "offset": null, "limit": null}, because
// of null_for_absent.
CORVO_JSON_RECORD(ReadParmas, (), (file_path, offset, limit))
constexpr json::RecordOptions corvo_json_options(const ReadParmas*) { return {.null_for_absent = true}; }
CORVO_TOOL_PARAMS(ReadParmas, "corvo::domain::agent_v3::tools::read::ReadParmas")

// "text" is read as "content"; giving both is a duplicate.
struct WriteParams {
    std::string file_path;
    std::string content;
    bool operator==(const WriteParams&) const = default;
};
// The generated codec goes by these member names, so writing gives "content"; the "text" spelling
// is a matter of the corvo_tool_decode overload below.
CORVO_JSON_RECORD(WriteParams, (), (file_path, content))
CORVO_TOOL_PARAMS(WriteParams, "corvo::domain::agent_v3::tools::write::WriteParams")
std::expected<WriteParams, std::string> corvo_tool_decode(const boost::json::value& value, const WriteParams*);

struct EditParams {
    std::string file_path;
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
    bool operator==(const EditParams&) const = default;
};
CORVO_JSON_RECORD(EditParams, (), (file_path, old_string, new_string, replace_all))
inline constexpr std::string_view replace_all_defaulted[] = {"replace_all"};
// replace_all_defaulted also serves MultiEditItem, which works because both structs have a member
// of exactly that name. Renaming the member in one of them calls for a separate list.
constexpr json::RecordOptions corvo_json_options(const EditParams*) {
    return {.defaulted = replace_all_defaulted, .short_array_at_field = true};
}
CORVO_TOOL_PARAMS(EditParams, "corvo::domain::agent_v3::tools::edit::EditParams")

struct MultiEditItem {
    // Has the members of EditParams without file_path, which MultiEditParams holds once for the
    // whole list.
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
    bool operator==(const MultiEditItem&) const = default;
};
CORVO_JSON_RECORD(MultiEditItem, (), (old_string, new_string, replace_all))
constexpr json::RecordOptions corvo_json_options(const MultiEditItem*) {
    return {.defaulted = replace_all_defaulted, .short_array_at_field = true};
}

struct MultiEditParams {
    std::string file_path;
    // Keeps the order of the JSON array. Each item has its own fallback: [{"old_string": "a",
    // "new_string": "b"}] reads as one edit with replace_all false.
    std::vector<MultiEditItem> edits;
    bool operator==(const MultiEditParams&) const = default;
};
CORVO_JSON_RECORD(MultiEditParams, (), (file_path, edits))
CORVO_TOOL_PARAMS(MultiEditParams, "corvo::domain::agent_v3::tools::multi_edit::MultiEditParams")

// Read only from an object.
struct WriteToProductFileParams {
    std::string file_path;
    std::string content;
    bool rewrite = false;
    bool need_continue_write = false;
    std::optional<std::string> document_type;
    bool operator==(const WriteToProductFileParams&) const = default;
};
CORVO_JSON_RECORD(WriteToProductFileParams, (), (file_path, content, rewrite, need_continue_write, document_type))
inline constexpr std::string_view write_flags_defaulted[] = {"rewrite", "need_continue_write"};
// Absence takes two forms here: a missing flag becomes false and is written false, a missing
// document_type becomes nullopt and is written null. {"file_path": "a", "content": "x"} is thus
// written back with all five keys.
constexpr json::RecordOptions corvo_json_options(const WriteToProductFileParams*) {
    return {.null_for_absent = true, .defaulted = write_flags_defaulted, .short_array_at_field = true};
}
// The tool segment of the string, write_to_product_document, differs from the struct's name, so
// the one cannot be derived from the other.
CORVO_TOOL_PARAMS(WriteToProductFileParams,
                  "corvo::domain::agent_v3::tools::write_to_product_document::WriteToProductFileParams")
std::expected<WriteToProductFileParams, std::string> corvo_tool_decode(const boost::json::value& value,
                                                                       const WriteToProductFileParams*);

struct LSParams {
    std::string path;
    // Not given is written null and an empty list [], so the two stay distinct.
    std::optional<std::vector<std::string>> ignore;
    bool operator==(const LSParams&) const = default;
};
CORVO_JSON_RECORD(LSParams, (), (path, ignore))
constexpr json::RecordOptions corvo_json_options(const LSParams*) { return {.null_for_absent = true}; }
CORVO_TOOL_PARAMS(LSParams, "corvo::domain::agent_v3::tools::ls::LSParams")

struct GlobParams {
    std::string pattern;
    // Without a path this is nullopt rather than "", so the tool can tell a missing path from an
    // empty one.
    std::optional<std::string> path;
    bool operator==(const GlobParams&) const = default;
};
CORVO_JSON_RECORD(GlobParams, (), (pattern, path))
constexpr json::RecordOptions corvo_json_options(const GlobParams*) { return {.null_for_absent = true}; }
CORVO_TOOL_PARAMS(GlobParams, "corvo::domain::agent_v3::tools::glob::GlobParams")

// The search applies its own defaults to absent options.
struct GrepParams {
    std::string pattern;
    std::optional<std::string> path;
    std::optional<std::string> output_mode;
    // This count and the other unsigned ones below have no representation for a negative value.
    std::optional<std::uint64_t> after_context;
    std::optional<std::uint64_t> before_context;
    std::optional<std::uint64_t> context;
    // Optional rather than a bool with an initializer, so an explicit false stays distinct from a
    // missing key.
    std::optional<bool> case_insensitive;
    std::optional<bool> line_numbers;
    std::optional<std::string> glob;
    std::optional<std::string> type;
    std::optional<std::uint64_t> head_limit;
    std::optional<std::uint64_t> offset;
    std::optional<bool> multiline;
    bool operator==(const GrepParams&) const = default;
};
CORVO_JSON_RECORD(GrepParams, (),
                  (pattern, path, output_mode, after_context, before_context, context, case_insensitive, line_numbers,
                   glob, type, head_limit, offset, multiline))
inline constexpr json::Rename grep_renames[] = {{"after_context", "-A"},    {"before_context", "-B"},
                                                {"context", "-C"},          {"case_insensitive", "-i"},
                                                {"line_numbers", "-n"}};
// Keys such as "-A" are not valid C++ identifiers, hence the table from member to key:
// after_context 3 is written as "-A": 3. Names outside the table, such as head_limit, are keys as
// they stand.
constexpr json::RecordOptions corvo_json_options(const GrepParams*) {
    return {.null_for_absent = true, .renames = grep_renames};
}
CORVO_TOOL_PARAMS(GrepParams, "corvo::domain::agent_v3::tools::grep::GrepParams")

struct CheckCommandStatusV3Params {
    std::optional<std::string> command_id;
    std::optional<std::uint64_t> wait_ms_before_check;
    // This value and "bottom" are true fallbacks for reading, as both members are in the defaulted
    // list: {} gives these two and leaves the other four members nullopt.
    std::uint64_t output_character_count = 2000;
    // Held as free text, so any string fits the type and its meaning is left to the user of the
    // record.
    std::string output_priority = "bottom";
    std::optional<std::uint64_t> skip_character_count;
    std::optional<std::string> filter;
    bool operator==(const CheckCommandStatusV3Params&) const = default;
};
CORVO_JSON_RECORD(CheckCommandStatusV3Params, (),
                  (command_id, wait_ms_before_check, output_character_count, output_priority, skip_character_count,
                   filter))
inline constexpr std::string_view check_command_status_defaulted[] = {"output_character_count", "output_priority"};
// An empty call is written back with six keys: two with their fallback values and four null.
constexpr json::RecordOptions corvo_json_options(const CheckCommandStatusV3Params*) {
    return {.null_for_absent = true, .defaulted = check_command_status_defaulted, .short_array_at_field = true};
}
CORVO_TOOL_PARAMS(CheckCommandStatusV3Params,
                  "corvo::domain::agent_v3::tools::check_command_status_v3::CheckCommandStatusV3Params")

struct GetDiagnosticsParams {
    std::optional<std::string> uri;
    bool operator==(const GetDiagnosticsParams&) const = default;
};
CORVO_JSON_RECORD(GetDiagnosticsParams, (), (uri))
constexpr json::RecordOptions corvo_json_options(const GetDiagnosticsParams*) { return {.null_for_absent = true}; }
CORVO_TOOL_PARAMS(GetDiagnosticsParams, "corvo::domain::agent_v3::tools::get_diagnostics::GetDiagnosticsParams")

// A call without "url" reads; the tool refuses it.
struct WebFetchParams {
    std::optional<std::string> url;
    bool operator==(const WebFetchParams&) const = default;
};
// There is no null_for_absent here, so a record without url is written as {}, whereas
// GetDiagnosticsParams would write its absent uri as null.
CORVO_JSON_RECORD(WebFetchParams, (), (url))
CORVO_TOOL_PARAMS(WebFetchParams, "corvo::domain::agent_v3::tools::web_fetch::WebFetchParams")

// Every key of the arguments with its value; only an object reads.
struct RunMcpParams {
    // Boost.JSON compares objects by keys and values, so operator== ignores the order of the keys.
    boost::json::object arguments;
    bool operator==(const RunMcpParams&) const = default;
};
// There is no fixed member list to give to CORVO_JSON_RECORD; the Codec specialization further
// down takes its place.
CORVO_TOOL_PARAMS(RunMcpParams, "corvo::domain::agent_v3::tools::run_mcp::RunMcpParams")

// Shown by the legacy tool bridge only.
struct WriteRefactorOutputParams {
    std::string filename;
    std::string content;
    bool operator==(const WriteRefactorOutputParams&) const = default;
};
// No CORVO_TOOL_PARAMS follows, so the record has a codec but no tool name string.
CORVO_JSON_RECORD(WriteRefactorOutputParams, (), (filename, content))

// "explanation" is left out when not given.
struct NotifyUserParams {
    // Neither optional nor defaulted, so an empty list has to be given as [].
    std::vector<std::string> file_paths;
    std::optional<std::string> explanation;
    bool operator==(const NotifyUserParams&) const = default;
};
CORVO_JSON_RECORD(NotifyUserParams, (), (file_paths, explanation))

}  // namespace corvo::agent_v3::tools

namespace corvo::json {

// Cannot be written inside the tools namespace, since a specialization must stand in a namespace
// enclosing its primary template. It must also be declared before code that would instantiate
// Codec for this type.
template <>
struct Codec<agent_v3::tools::RunMcpParams> {
    static Result<agent_v3::tools::RunMcpParams> decode(const bj::value& v, DecodeContext& ctx) {
        // Must precede get_object(), which requires an object and does not convert. An array is
        // refused as well, since its values have no keys.
        if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "struct RunMcpParams"));
        // v is const, so its members are copied and the record does not depend on the lifetime of
        // the input.
        return agent_v3::tools::RunMcpParams{v.get_object()};
    }
    // Gives the members directly, with no "arguments" key around them: {"a": 1} comes out as {"a":
    // 1}.
    static bj::value encode(const agent_v3::tools::RunMcpParams& p) { return p.arguments; }
};

}  // namespace corvo::json

// One line for each type with a CORVO_JSON_RECORD above, fully qualified because the list stands
// at global scope. RunMcpParams is absent, as its codec functions are defined in the class itself.
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::KnowledgeParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::CompleteParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::OptionItem);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::QuestionItem);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::QuestionAnswer);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::AskUserQuestionParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::CompactFakeParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::ExitPlanModeParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::SkillParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::ReadParmas);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::WriteParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::EditParams);
// The names before this one are instantiated in tool_params_codec.cpp, those from here on in
// tool_params_codec_2.cpp.
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::MultiEditItem);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::MultiEditParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::WriteToProductFileParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::LSParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::GlobParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::GrepParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::CheckCommandStatusV3Params);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::GetDiagnosticsParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::WebFetchParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::WriteRefactorOutputParams);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::tools::NotifyUserParams);
