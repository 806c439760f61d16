#pragma once
// The data of a file tool's result when each changed file carries the outcome of its change:
// {"changes": [{"status", "error_message", "change", "can_show_diff", "change_time"}]}, every key
// written, absent values as null.

#include "framework/tool/toolcall_result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::framework::tool {

enum class FileChangeStatus { Success, Failed };
BOOST_DESCRIBE_ENUM(FileChangeStatus, Success, Failed)

struct FileToolcallDataChangeWithStatus {
    FileChangeStatus status = FileChangeStatus::Success;
    std::optional<std::string> error_message;
    FileToolcallDataChange change;
    bool can_show_diff = false;
    std::optional<std::int64_t> change_time;
    bool operator==(const FileToolcallDataChangeWithStatus&) const = default;
};
CORVO_JSON_RECORD(FileToolcallDataChangeWithStatus, (), (status, error_message, change, can_show_diff, change_time))
constexpr json::RecordOptions corvo_json_options(const FileToolcallDataChangeWithStatus*) {
    return {.null_for_absent = true};
}

struct FileToolcallDataChangesWithStatus {
    std::vector<FileToolcallDataChangeWithStatus> changes;
    bool operator==(const FileToolcallDataChangesWithStatus&) const = default;
};
CORVO_JSON_RECORD(FileToolcallDataChangesWithStatus, (), (changes))

}  // namespace corvo::framework::tool

CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::FileToolcallDataChangeWithStatus);
CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::FileToolcallDataChangesWithStatus);
