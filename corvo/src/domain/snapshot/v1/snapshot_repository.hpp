#pragma once
// The repositories of the tables `snapshot` and `snapshot_file` of the agent database. They own
// the SQL and run synchronously on a connection the caller holds, on the blocking pool, so that a
// service operation runs all of them inside its one transaction. Lists of ids are bound, at most 99
// per statement; an empty list matches no row.

#include "domain/common/transaction.hpp"
#include "domain/snapshot/snapshot_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::snapshot {

using SnapshotError = common::ServiceError;
template <class T>
using SnapshotResult = std::expected<T, SnapshotError>;

inline constexpr std::size_t max_ids_per_statement = 99;

class SnapshotRepository {
public:
    SnapshotResult<std::optional<Snapshot>> get_by_id(dal::Connection& c, std::int32_t id) const;
    SnapshotResult<std::optional<Snapshot>> get_by_snapshot_id(dal::Connection& c, const std::string& snapshot_id) const;
    // Unarchived only.
    SnapshotResult<std::optional<Snapshot>> get_by_session_msg_project(dal::Connection& c,
                                                                       const std::string& chat_session_id,
                                                                       const std::string& chat_message_id,
                                                                       const std::string& project_id) const;
    // Archived rows included.
    SnapshotResult<std::optional<Snapshot>> get_by_version(dal::Connection& c, std::int32_t version,
                                                           const std::string& chat_session_id,
                                                           const std::string& project_id) const;
    SnapshotResult<std::vector<Snapshot>> list_by_session_id(dal::Connection& c,
                                                             const std::string& chat_session_id) const;
    SnapshotResult<Snapshot> insert(dal::Connection& c, Snapshot snapshot) const;
    // Writes every column of the rows of the record's snapshot id; `updated_at` is now.
    SnapshotResult<void> update_by_snapshot_id(dal::Connection& c, Snapshot snapshot) const;
    // Its failure is `System`.
    SnapshotResult<void> delete_by_msg_ids(dal::Connection& c, const std::string& project_id,
                                           const std::string& chat_session_id,
                                           const std::vector<std::string>& chat_message_ids) const;
    SnapshotResult<std::vector<SnapshotRef>> archive_other_sessions(dal::Connection& c, const std::string& project_id,
                                                                    const std::string& chat_session_id) const;
    SnapshotResult<void> archive_by_snapshot_ids(dal::Connection& c, const std::string& chat_session_id,
                                                 const std::string& project_id,
                                                 const std::vector<std::string>& snapshot_ids) const;
    SnapshotResult<std::optional<Snapshot>> get_last_unarchived_by_session_id(dal::Connection& c,
                                                                              const std::string& chat_session_id) const;
    SnapshotResult<std::optional<Snapshot>> get_last_by_session_id(dal::Connection& c,
                                                                   const std::string& chat_session_id) const;
    // The unarchived rows from the version of `snapshot_id` upwards; NotFound without that row.
    SnapshotResult<std::vector<Snapshot>> list_from_snapshot(dal::Connection& c, const std::string& chat_session_id,
                                                             const std::string& snapshot_id) const;
    SnapshotResult<std::vector<Snapshot>> list_by_msg_ids(dal::Connection& c,
                                                          const std::vector<std::string>& chat_message_ids,
                                                          const std::string& project_id,
                                                          const std::string& chat_session_id) const;
    // Unarchived only.
    SnapshotResult<std::optional<Snapshot>> get_by_session_msg_id(dal::Connection& c, const std::string& chat_session_id,
                                                                  const std::string& chat_message_id) const;
    SnapshotResult<std::vector<std::string>> list_snapshot_ids_by_session_id(dal::Connection& c,
                                                                             const std::string& chat_session_id) const;
    SnapshotResult<std::vector<SnapshotRef>> list_refs_by_snapshot_ids(dal::Connection& c,
                                                                       const std::vector<std::string>& snapshot_ids) const;
    // Archives the unarchived versions below the `keep` newest; their refs.
    SnapshotResult<std::vector<SnapshotRef>> archive_old_versions(dal::Connection& c, const std::string& chat_session_id,
                                                                  std::int32_t keep) const;
    // Unarchived ids with a version above that of `snapshot_id` (0 without that row), oldest first.
    SnapshotResult<std::vector<std::string>> list_snapshot_ids_after(dal::Connection& c, const std::string& snapshot_id,
                                                                     const std::string& project_id,
                                                                     const std::string& chat_session_id) const;
    // Unarchived ids with a version up to that of `snapshot_id` (0 without that row), oldest first.
    SnapshotResult<std::vector<std::string>> list_snapshot_ids_up_to(dal::Connection& c, const std::string& snapshot_id,
                                                                     const std::string& project_id,
                                                                     const std::string& chat_session_id) const;
    // Copies the legacy rows not marked `migrated` whose snapshot id `target` lacks (mode "chat",
    // `migrated` set, new ids), all in one transaction on `target`, then marks those rows
    // `migrated` in `legacy`. A failure before the commit leaves `target` as it was.
    SnapshotResult<void> import_legacy_snapshots(dal::Connection& legacy, dal::Connection& target) const;
};

class SnapshotFileRepository {
public:
    SnapshotResult<std::optional<SnapshotFile>> get_by_file_path(dal::Connection& c, const std::string& file_path,
                                                                 const std::string& snapshot_id) const;
    SnapshotResult<std::vector<SnapshotFile>> list_by_snapshot_id(dal::Connection& c,
                                                                  const std::string& snapshot_id) const;
    SnapshotResult<void> update_by_file_path(dal::Connection& c, const SnapshotFile& file) const;
    SnapshotResult<SnapshotFile> insert(dal::Connection& c, const SnapshotFile& file) const;
    // On a conflict on (file_path, snapshot_id) only the three content paths and `updated_at` change.
    SnapshotResult<SnapshotFile> upsert(dal::Connection& c, const SnapshotFile& file) const;
    SnapshotResult<void> delete_by_ids(dal::Connection& c, const std::vector<std::int32_t>& ids) const;
    SnapshotResult<std::vector<SnapshotFile>> list_by_snapshot_id_and_file_paths(
        dal::Connection& c, const std::string& snapshot_id, const std::vector<std::string>& file_paths) const;
    SnapshotResult<std::vector<SnapshotFile>> list_all_by_snapshot_id(dal::Connection& c,
                                                                      const std::string& snapshot_id) const {
        return list_by_snapshot_id(c, snapshot_id);
    }
    // One statement per 99 rows; on a conflict on (file_path, snapshot_id) the contents, times,
    // review state, creator and applied flag are replaced, and the file action when any record
    // of the list has one.
    SnapshotResult<void> upsert_many(dal::Connection& c, const std::vector<SnapshotFile>& files) const;
    SnapshotResult<std::uint64_t> delete_by_file_path(dal::Connection& c, const std::string& file_path,
                                                      const std::string& snapshot_id) const;
    SnapshotResult<std::uint64_t> delete_by_snapshot_ids(dal::Connection& c,
                                                         const std::vector<std::string>& snapshot_ids) const;
    // Its failure is `System`.
    SnapshotResult<void> delete_by_msg_ids(dal::Connection& c, const std::string& project_id,
                                           const std::string& chat_session_id,
                                           const std::vector<std::string>& message_ids) const;
    // The row inserted first among those of the path in the listed versions.
    SnapshotResult<std::optional<SnapshotFile>> get_first_by_file_path(dal::Connection& c, const std::string& file_path,
                                                                       const std::vector<std::string>& snapshot_ids) const;
    // Rows decided one by one (pending, accepted, rejected).
    SnapshotResult<std::vector<SnapshotFile>> list_non_bulk_by_snapshot_id(dal::Connection& c,
                                                                           const std::string& snapshot_id) const;
    SnapshotResult<std::vector<SnapshotFile>> list_by_snapshot_ids(dal::Connection& c,
                                                                   const std::vector<std::string>& snapshot_ids) const;
    // Copies the legacy rows of every version that has no row in `target` yet (mode "chat",
    // `migrated` set, new ids) in one transaction on `target`, then marks them `migrated` in
    // `legacy`: a version is copied whole or not at all.
    SnapshotResult<void> import_legacy_snapshot_files(dal::Connection& legacy, dal::Connection& target) const;
};

// The `staging` table. A record carries no row id: `update` writes the row of its session, path
// and project (the table's unique key).
class StagingRepository {
public:
    SnapshotResult<std::optional<Staging>> get_by_id(dal::Connection& c, std::int32_t id) const;
    SnapshotResult<std::optional<Staging>> get_by_staging_id(dal::Connection& c, const std::string& staging_id) const;
    SnapshotResult<std::vector<Staging>> list_by_session(dal::Connection& c, const std::string& chat_session_id,
                                                         const std::string& project_id) const;
    SnapshotResult<std::optional<Staging>> get_by_file_path(dal::Connection& c, const std::string& chat_session_id,
                                                            const std::string& file_path) const;
    SnapshotResult<Staging> insert(dal::Connection& c, const Staging& staging) const;
    // NotFound when no row has the record's session, path and project.
    SnapshotResult<Staging> update(dal::Connection& c, const Staging& staging) const;
    SnapshotResult<std::uint64_t> delete_by_id(dal::Connection& c, std::int32_t id) const;
    SnapshotResult<std::vector<Staging>> list_non_bulk_by_session(dal::Connection& c, const std::string& chat_session_id,
                                                                  const std::string& project_id) const;
    SnapshotResult<void> upsert_many(dal::Connection& c, const std::vector<Staging>& stagings) const;
};

}  // namespace corvo::snapshot
