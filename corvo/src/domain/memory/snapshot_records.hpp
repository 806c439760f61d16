/*
 * Declares the JSON records of memory snapshots: the snapshot itself, the snapshot paired with a
 * status, and the lookup request by tool call id. The codec macros list the fields, and the codecs
 * are instantiated once in a separate source file.
 */
#pragma once
// Core memory snapshots as the memory handler writes them, and what it reads to find them.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::memory {

enum class SnapshotStatus { current, deleted, outdated };
BOOST_DESCRIBE_ENUM(SnapshotStatus, current, deleted, outdated)

struct SnapshotDTO {
    std::string picms_id;
    std::optional<std::string> plan_item_id;
    std::optional<std::string> toolcall_id;
    std::string memento_id;
    std::string snapshot_type;
    std::optional<std::string> category;
    // Absent keywords and an empty list are different values here.
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> via;
    std::string scope;
    std::optional<std::int32_t> hit_count;
    // Optional, unlike the two timestamps below, which start at 0 when nobody sets them.
    std::optional<std::int64_t> last_used_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string version;
    std::string title;
    std::string content;
};
// The list names every field of the struct in declaration order; keep the two in step when a field
// is added.
CORVO_JSON_RECORD(SnapshotDTO, (),
                  (picms_id, plan_item_id, toolcall_id, memento_id, snapshot_type, category, keywords, via, scope,
                   hit_count, last_used_at, created_at, updated_at, version, title, content))
constexpr json::RecordOptions corvo_json_options(const SnapshotDTO*) { return {.null_for_absent = true}; }

struct SnapshotWithStatus {
    SnapshotDTO snapshot;
    SnapshotStatus status = SnapshotStatus::current;
};
CORVO_JSON_RECORD(SnapshotWithStatus, (), (snapshot, status))

// The argument of "get_operation_snapshot_by_toolcall_id".
struct GetOperationSnapshotsByToolcallRequest {
    std::string toolcall_id;
};
CORVO_JSON_RECORD(GetOperationSnapshotsByToolcallRequest, (), (toolcall_id))

}  // namespace corvo::memory

// Each extern line pairs with an instantiation in snapshot_records_codec.cpp, so a new record
// needs both.
CORVO_JSON_RECORD_EXTERN(corvo::memory::SnapshotDTO);
CORVO_JSON_RECORD_EXTERN(corvo::memory::SnapshotWithStatus);
CORVO_JSON_RECORD_EXTERN(corvo::memory::GetOperationSnapshotsByToolcallRequest);
