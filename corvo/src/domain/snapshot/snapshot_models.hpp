#pragma once
// The stored rows of the tables `snapshot`, `snapshot_file` and `staging` as the repositories read
// them (texts as stored, times as second counts), and their conversion into the service's records.
// A row is read by column name: a nullable column that is NULL or absent reads as none, any other
// column must be there and hold a value of its type. The conversion checks every second count: one
// that no date-time can hold fails its row with a database error rather than wrapping.

#include "domain/common/repository_error.hpp"
#include "domain/common/transaction.hpp"
#include "domain/snapshot/snapshot_records.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::snapshot {

struct SnapshotModel {
    static constexpr std::string_view table = "snapshot";
    std::int32_t id{};
    std::string snapshot_id;
    std::int32_t version{};
    std::int32_t is_archived{};
    std::string chat_session_id;
    std::string project_id;
    std::string chat_message_id;
    std::string state;
    std::int32_t last_version{};
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    std::int64_t deleted_at{};
    std::string mode;
    bool migrated{};
};
BOOST_DESCRIBE_STRUCT(SnapshotModel, (),
                      (id, snapshot_id, version, is_archived, chat_session_id, project_id, chat_message_id, state,
                       last_version, created_at, updated_at, deleted_at, mode, migrated))

struct SnapshotFileModel {
    static constexpr std::string_view table = "snapshot_file";
    std::int32_t id{};
    std::string snapshot_id;
    std::string file_path;
    std::string change_type;
    std::string pre_content_path;
    std::string current_content_path;
    std::string new_content_path;
    std::string file_action;
    std::string created_by;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    std::int64_t deleted_at{};
    std::optional<std::int32_t> applied;
    std::string mode;
    bool migrated{};
};
BOOST_DESCRIBE_STRUCT(SnapshotFileModel, (),
                      (id, snapshot_id, file_path, change_type, pre_content_path, current_content_path,
                       new_content_path, file_action, created_by, created_at, updated_at, deleted_at, applied, mode,
                       migrated))

struct StagingModel {
    static constexpr std::string_view table = "staging";
    std::int32_t id{};
    std::string staging_id;
    std::string chat_session_id;
    std::string project_id;
    std::string state;
    std::string file_path;
    std::string file_action;
    std::string current_content_path;
    std::string new_content_path;
    std::string created_by;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    std::int64_t deleted_at{};
};
BOOST_DESCRIBE_STRUCT(StagingModel, (),
                      (id, staging_id, chat_session_id, project_id, state, file_path, file_action,
                       current_content_path, new_content_path, created_by, created_at, updated_at, deleted_at))

// The model's columns in declaration order, joined with ", " (a select list).
template <class Model>
std::string model_columns();

// Reads the columns `prefix` + name; the error names the column (missing, NULL where no NULL is
// allowed, or a value of another SQL type). Defined for the three models above.
template <class Model>
dal::SqlResult<Model> read_model(const dal::Row& row, std::string_view prefix = {});

// Whole seconds since the epoch as a date-time; none when no date-time holds them.
std::optional<util::UtcDateTime> time_from_seconds(std::int64_t seconds);
std::int64_t seconds_of(const util::UtcDateTime& t);

// States and modes by their stored texts (any other state text is pending, any other mode builder).
// A NULL `applied` reads as the column's default, 0.
common::RepoResult<Snapshot> to_snapshot(SnapshotModel model);
common::RepoResult<SnapshotFile> to_snapshot_file(SnapshotFileModel model);
common::RepoResult<Staging> to_staging(StagingModel model);

}  // namespace corvo::snapshot
