#pragma once
// Which ranges of which files the model's file tools wrote during a task, per file a sorted list
// of ranges that neither overlap nor touch, for the diagnostics asked after the finish tool.

#include "framework/tool/toolcall_result.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

// 0-based positions; a column is a byte offset within its line.
struct EditedRange {
    std::string file_path;
    std::uint64_t start_line = 0;
    std::uint64_t start_column = 0;
    std::uint64_t end_line = 0;
    std::uint64_t end_column = 0;
    bool operator==(const EditedRange&) const = default;
};
using EditedFilesRecord = std::map<std::string, std::vector<EditedRange>>;

// From line 0, column 0 to the end of the text's last line.
EditedRange whole_content_range(std::string file_path, std::string_view text);
void remove_edited_ranges(EditedFilesRecord& record, const std::string& file_path);
// Adds the range to its file's list, then sorts the list and merges ranges that overlap or touch.
void add_edited_range(EditedFilesRecord& record, EditedRange range);
// Updates the record from one successful result of delete_file, write_to_file, edit_file_update or
// apply_patch (`tool_name` as the turn's tools resolve it); any other result, or one whose data
// does not read as file changes, changes nothing.
void deserialize_file_toolcall_data(EditedFilesRecord& record, std::string_view tool_name,
                                    framework::tool::ToolcallStatus status, const boost::json::value& result);

}  // namespace corvo::plan
