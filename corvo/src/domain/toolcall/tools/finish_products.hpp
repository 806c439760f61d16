#pragma once
// What the finish tool keeps of a task's changed files: only changes to files inside the user's
// workspace folders, with the line totals of the kept ones.

#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::toolcall {

struct ChangedFileLines {
    std::string file_path;
    std::uint64_t insert_line_count = 0;
    std::uint64_t delete_line_count = 0;
};

struct ChangedLineTotals {
    std::uint64_t insert_line_count = 0;
    std::uint64_t delete_line_count = 0;
};

// Removes, from `changes` and wherever it occurs in `paths`, every entry whose non-empty path lies
// inside none of `folders` (an empty list keeps everything), and lowers the totals by its counts,
// never below 0. Keys in `paths` without an entry stay.
void prune_changes_outside_folders(const std::vector<std::string>& folders,
                                   std::map<std::string, ChangedFileLines>& changes, ChangedLineTotals& totals,
                                   std::vector<std::string>& paths);

// One changed file as the conversion keeps it: the serialised record and the contents behind it.
struct RecordedFileChange {
    framework::tool::ChangedFileInfo info;
    std::string old_content;
    std::string new_content;
    bool content_updated = false;
    bool can_show_diff = false;
};

// The changes of one product kind (documents or code): totals, file keys in first-recorded order,
// and the record of each key.
struct FinishChangeRecord {
    framework::tool::ChangedFileInfo totals{framework::tool::FileAction::unchanged, std::nullopt, 0, 0};
    std::vector<std::string> keys;
    std::map<std::string, RecordedFileChange> files;
};

// Adds the file changes of one finished document or code tool call to `record`. Only successful
// calls are recorded; a running or skipped call is not, since no chat context reaches this road.
// The error is the result decoder's message.
std::expected<void, std::string> parse_and_record_file_change(std::string_view tool_name,
                                                              const boost::json::value& params,
                                                              const boost::json::value& result,
                                                              FinishChangeRecord& record, bool case_sensitive);

struct FinishProductInputs {
    std::vector<std::string> workspace_folders;
    bool case_sensitive = false;
    bool agents_dir_enabled = true;
};

// The previews, changed documents, changed code files and changed skills of the tool calls among
// a task content's messages.
boost::asio::awaitable<agent_v3::tools::FinishDataProducts> convert_task_content_to_products(
    std::vector<chat::MessageInfo> messages, FinishProductInputs inputs);

// The same, with the case sensitivity of paths (asked once per process) and the agents-folder
// switch read from the IDE.
boost::asio::awaitable<agent_v3::tools::FinishDataProducts> convert_task_content_to_products(
    std::vector<chat::MessageInfo> messages, chat::AgentContext context);

}  // namespace corvo::toolcall
