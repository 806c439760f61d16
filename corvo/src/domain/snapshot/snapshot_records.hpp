#pragma once
// Results of the snapshot service's version and review operations.

#include "infrastructure/util/utc_date_time.hpp"

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::snapshot {

struct CreateVersionResult {
    std::string snapshot_id;
    util::UtcDateTime created_at;
};
CORVO_JSON_RECORD(CreateVersionResult, (), (snapshot_id, created_at))

// One file under review: what the workspace holds now and what the agent's change makes of it.
struct SnapshotReviewResult {
    std::string file_path;
    std::string current_content;
    std::string new_content;
    std::string file_action;
};
CORVO_JSON_RECORD(SnapshotReviewResult, (), (file_path, current_content, new_content, file_action))

}  // namespace corvo::snapshot

CORVO_JSON_RECORD_EXTERN(corvo::snapshot::CreateVersionResult);
CORVO_JSON_RECORD_EXTERN(corvo::snapshot::SnapshotReviewResult);
