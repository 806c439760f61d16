#pragma once
// The per-file outcome of a multi-file patch: one entry per section, in patch order.

#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

enum class FileChangeStatus { Success, Failed };
BOOST_DESCRIBE_ENUM(FileChangeStatus, Success, Failed)

struct FileToolcallDataChangeWithStatus {
    FileChangeStatus status = FileChangeStatus::Success;
    std::optional<std::string> error_message;
    std::optional<framework::tool::FileToolcallDataChange> change;
    std::optional<bool> can_show_diff;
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

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::FileToolcallDataChangeWithStatus);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::FileToolcallDataChangesWithStatus);
