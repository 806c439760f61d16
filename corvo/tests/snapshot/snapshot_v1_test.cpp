// The version chain of the snapshot service on the encrypted agent database: versions copy their
// files, updates, review, revert, deletion, and what a failed call leaves behind.

#include "dal/suite_database.hpp"

#include "domain/snapshot/v1/bounded_jobs.hpp"
#include "domain/snapshot/v1/snapshot_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

using namespace corvo;
using namespace corvo::snapshot;
using dal_test::run;
namespace fs = std::filesystem;

// Gives each test a content folder and a session name of its own, while the database comes from
// the suite. A test should therefore look only at rows of its own session and not expect empty
// tables.
class SnapshotV1 : public dal_test::AgentDbSuite<SnapshotV1> {
protected:
    void SetUp() override {
        AgentDbSuite::SetUp();
        // The counter is raised here and used again for the session, so both carry the same
        // number: content-1 goes with s1.
        root = fs::path(dir_->file("content-" + std::to_string(++counter)));
        fs::create_directories(root);
        service = std::make_unique<SnapshotServiceImpl>(*db_, root);
        session = "s" + std::to_string(counter);
    }
    UpdateSnapshotRequest change(std::string msg, std::string path, std::string before, std::string after,
                                 ActionType action = ActionType::AutoGenerate) {
        return {"p1", session, std::move(msg), action,
                {{{std::move(path), std::move(before), std::move(after), "ai", "modified", std::nullopt}}}};
    }
    // Counts regular files only, so empty folders left behind do not show. For a path that does
    // not exist the iterator starts at its end and the result is 0.
    std::size_t files_under(const fs::path& p) {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(p, ec); it != fs::recursive_directory_iterator(); ++it)
            n += it->is_regular_file();
        return n;
    }
    // A trigger that fails the call's statements on rows where `column` is `value`, after the
    // call wrote its content files.
    static void fail_in_session(const std::string& name, const std::string& table, const std::string& event,
                                const std::string& column, const std::string& value) {
        // The parts are joined into the SQL text as they are, so they must not contain quotes. The
        // event has to be INSERT or UPDATE, since a delete has no NEW row. RAISE(ABORT) fails the
        // statement, and the service sees an ordinary database error.
        auto made = run(db_->execute_sql("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
                                         " WHEN NEW." + column + " = '" + value +
                                         "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
        ASSERT_TRUE(made) << made.error().display();
    }
    static void drop_trigger(const std::string& name) { ASSERT_TRUE(run(db_->execute_sql("DROP TRIGGER " + name))); }
    // Static, because GoogleTest builds a new fixture object for each test; an ordinary member
    // would start at 0 each time and give the same names again.
    static inline int counter = 0;
    fs::path root;
    std::string session;
    std::unique_ptr<SnapshotServiceImpl> service;
};

// The content-file copies of a new version run ten at once: each job here waits until ten are in
// flight (a bound that only a stalled machine reaches otherwise). All jobs run; the failure of the
// lowest index is the one returned.
TEST(SnapshotV1Writes, TenAtOnceEveryJobRunAndTheFirstFailureInOrder) {
    std::mutex m;
    std::condition_variable cv;
    std::size_t in_flight = 0, peak = 0, ran = 0;
    auto failed = run_jobs_bounded(25, 10, [&](std::size_t i) -> std::optional<std::string> {
        // The jobs run at the same time, so this lock guards the three counters. The wait below
        // releases it, which lets the other jobs in.
        std::unique_lock lock(m);
        peak = std::max(peak, ++in_flight);
        cv.notify_all();
        // The condition looks at the peak and not at the jobs now in flight. Of 25 jobs the last
        // five could never be ten together, but once the peak has reached ten they pass without
        // waiting.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return peak >= 10; });
        --in_flight;
        ++ran;
        // Three jobs fail and may end in varying order. 6 is the lowest index, so its text is
        // expected even when 17 or 21 ends first.
        if (i == 17 || i == 6 || i == 21) return "job " + std::to_string(i);
        return std::nullopt;
    });
    // Equality checks both sides: ten jobs were really in flight together, and never an eleventh.
    EXPECT_EQ(peak, 10u);
    EXPECT_EQ(ran, 25u);
    EXPECT_EQ(failed, std::optional<std::string>("job 6"));

    // With no jobs the function is not called, so its failure text cannot come back.
    EXPECT_EQ(run_jobs_bounded(0, 10, [](std::size_t) { return std::optional<std::string>("never"); }), std::nullopt);
    std::size_t one_at_a_time = 0;
    // The plain counter has no lock here and relies on a limit of one never letting two jobs
    // overlap.
    EXPECT_EQ(run_jobs_bounded(3, 1, [&](std::size_t) -> std::optional<std::string> {
                  ++one_at_a_time;
                  return std::nullopt;
              }),
              std::nullopt);
    EXPECT_EQ(one_at_a_time, 3u);
}

TEST_F(SnapshotV1, ErrorTexts) {
    EXPECT_EQ(common::not_found_error("snapshot", "m1").text(), "snapshot with id m1 not found");
    EXPECT_EQ(common::system_error("Write error: x").text(), "System error: Write error: x");
    EXPECT_EQ(change_state_from_text("Pending"), ChangeState::pending);
    EXPECT_EQ(change_state_from_text("rejected_all"), ChangeState::rejected_all);
    // The text is matched with its case: 'chat' gives the chat mode, while "CHAT" is unknown and
    // falls back to builder.
    EXPECT_EQ(snapshot_mode_from_text("CHAT"), SnapshotMode::builder);
}

TEST_F(SnapshotV1, VersionsCopyFilesAndReviewReadsThem) {
    auto v1 = run(service->create_new_version(session, "p1", "m1"));
    ASSERT_TRUE(v1) << v1.error().text();
    ASSERT_TRUE(run(service->update_snapshot(change("m1", "a.txt", "old", "new"))));
    // The request names no version, so the review reads the file from the last version of the
    // session.
    auto review = run(service->review({"p1", session, "a.txt"}));
    ASSERT_TRUE(review) << review.error().text();
    EXPECT_EQ(review->current_content, "old");
    EXPECT_EQ(review->new_content, "new");

    auto v2 = run(service->create_new_version(session, "p1", "m2"));
    ASSERT_TRUE(v2);
    auto last = run(service->get_last_snapshot_files(session));
    ASSERT_TRUE(last.snapshot);
    EXPECT_EQ(last.snapshot->version, 2);
    // last_version holds the number of the version this one was made from, which links the chain.
    EXPECT_EQ(last.snapshot->last_version, 1);
    ASSERT_EQ(last.files.size(), 1u);
    // Copied rows carry this fixed author in place of the original "ai". The failure test below
    // uses it to hit only the copies.
    EXPECT_EQ(last.files[0].created_by, "copyer");
    EXPECT_EQ(last.files[0].new_content, "new");
    // The content was copied into the new version's own folder and is not shared with the old one,
    // so a version's folder can be removed without taking the contents of another.
    EXPECT_TRUE(last.files[0].new_content_path.find(v2->snapshot_id) != std::string::npos);

    auto listed = run(service->get_file_list({"p1", session}));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The copy keeps both contents as they were: "old" stays the current content and is not
    // replaced by the "new" of the version before.
    EXPECT_EQ((*listed)[0].current_content, "old");

    auto missing = run(service->review({"p1", session, "b.txt"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "snapshot file with id b.txt not found");
}

TEST_F(SnapshotV1, RevertArchivesLaterVersionsAndRemovesTheirFoldersAfterCommit) {
    ASSERT_TRUE(run(service->create_new_version(session, "p1", "m1")));
    ASSERT_TRUE(run(service->update_snapshot(change("m1", "a.txt", "one", "two"))));
    auto v2 = run(service->create_new_version(session, "p1", "m2"));
    ASSERT_TRUE(v2);
    // Version two already has a copied row for a.txt. The update changes that row and adds no
    // second one, which is why the check below finds one difference.
    ASSERT_TRUE(run(service->update_snapshot(change("m2", "a.txt", "two", "three"))));

    auto check = run(service->revert_check({"p1", session, "m2"}));
    ASSERT_TRUE(check) << check.error().text();
    ASSERT_EQ(check->diff_file_infos.size(), 1u);
    // Reverting m2 means going back to the state before it. The file now reads "three", and the
    // target is the new content of version one, "two".
    EXPECT_EQ(check->diff_file_infos[0].current_content, "three");
    EXPECT_EQ(check->diff_file_infos[0].target_new_content, "two");
    EXPECT_EQ(check->diff_file_infos[0].file_action, "modified");

    ASSERT_TRUE(run(service->revert({"p1", session, "m2"})));
    // The later version's folder is gone when the call returns, as this service was built without
    // a task set.
    EXPECT_FALSE(fs::exists(root / "p1" / session / v2->snapshot_id));
    auto last = run(service->get_last_snapshot_files(session));
    ASSERT_TRUE(last.snapshot);
    EXPECT_EQ(last.snapshot->chat_message_id, "m1");

    auto gone = run(service->revert_check({"p1", session, "m2"}));
    // The archived version is no longer found by its message id, so a repeated revert ends with
    // 4040 and does not touch m1.
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, 4040);
}

TEST_F(SnapshotV1, AFailedCallLeavesNeitherRowsNorContentFiles) {
    auto v1 = run(service->create_new_version(session, "p1", "m1"));
    ASSERT_TRUE(v1);
    ASSERT_TRUE(run(service->update_snapshot(change("m1", "a.txt", "one", "two"))));
    // The number of content files before the failures. The failed calls below write files first
    // and have to remove them again to get back to it.
    auto files_before = files_under(root);

    // create_new_version: the copied rows cannot be written after their contents were copied.
    fail_in_session("v1_copy_fails", "snapshot_file", "INSERT", "created_by", "copyer");
    auto v2 = run(service->create_new_version(session, "p1", "m2"));
    // Dropped before the result is checked, so that a failed assertion cannot leave the trigger
    // behind for other tests.
    drop_trigger("v1_copy_fails");
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error().kind, common::ServiceError::Kind::database);
    auto last = run(service->get_last_snapshot_files(session));
    ASSERT_TRUE(last.snapshot);
    EXPECT_EQ(last.snapshot->chat_message_id, "m1");
    EXPECT_EQ(files_under(root), files_before);

    // update_snapshot: the version's state cannot be set after its rows and contents were written.
    fail_in_session("v1_state_fails", "snapshot", "UPDATE", "chat_session_id", session);
    auto updated = run(service->update_snapshot(change("m1", "b.txt", "three", "four")));
    drop_trigger("v1_state_fails");
    ASSERT_FALSE(updated);
    last = run(service->get_last_snapshot_files(session));
    // Only a.txt is left: the row for b.txt had been written and was rolled back with the failed
    // state change.
    ASSERT_EQ(last.files.size(), 1u);
    EXPECT_EQ(files_under(root), files_before);

    // update_snapshot: a content file that cannot be written is a System error and writes no row.
    fs::path folder = root / "p1" / session / v1->snapshot_id;
    // The folder is replaced by a plain file of the same name, so creating the directory must
    // fail. This also destroys the stored contents of version one, so checks that read them have
    // to come earlier.
    fs::remove_all(folder);
    std::ofstream(folder.string()) << "not a folder";
    auto blocked = run(service->update_snapshot(change("m1", "c.txt", "five", "six")));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().text().starts_with("System error: Failed to create directory: ")) << blocked.error().text();
    EXPECT_EQ(blocked.error().code, 5000);

    // update_snapshot_file: the same failure leaves the row as it was.
    SnapshotFileInfo info;
    info.snapshot_id = v1->snapshot_id;
    info.file_path = "a.txt";
    info.file_action = "deleted";
    // Passing a content makes the call write a file first, into the blocked folder, so it fails
    // before the row gets its new action.
    auto one = run(service->update_snapshot_file("seven", "p1", session, info));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().code, 5000);
    auto row = run(service->get_last_snapshot_files(session));
    ASSERT_EQ(row.files.size(), 1u);
    EXPECT_EQ(row.files[0].file_action, "modified");
}

TEST_F(SnapshotV1, IdsThatAreNoFolderNamesAreRefused) {
    // The ids become folder names, so empty names, dot names, both kinds of separator and a zero
    // byte are refused. The last one needs its length given, as the literal would otherwise end
    // after "a".
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
        auto r = run(service->create_new_version(bad, "p1", "m1"));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, common::ServiceError::Kind::invalid_data);
    }
    // The refusal comes before anything is created on disk.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(SnapshotV1, DeleteByMessageIdsRemovesRowsAndFolders) {
    auto v1 = run(service->create_new_version(session, "p1", "m1"));
    ASSERT_TRUE(v1);
    ASSERT_TRUE(run(service->update_snapshot(change("m1", "a.txt", "one", "two"))));
    ASSERT_TRUE(fs::exists(root / "p1" / session / v1->snapshot_id));
    // "none" belongs to no version. Unknown ids are passed over and do not fail the call for the
    // others.
    ASSERT_TRUE(run(service->delete_snapshot_by_msg_ids("p1", session, {"m1", "none"})));
    EXPECT_FALSE(fs::exists(root / "p1" / session / v1->snapshot_id));
    auto ids = run(service->get_snapshot_id_by_message_ids({"m1"}, "p1", session));
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
}

TEST_F(SnapshotV1, DuplicatesDifferingInCaseKeepTheLowerCasedRow) {
    ASSERT_TRUE(run(service->create_new_version(session, "p1", "m1")));
    // The first two paths differ only in case and must end as one row, so six files become five.
    // The others have no partner and show how a single path is rewritten.
    UpdateSnapshotRequest r{"p1", session, "m1", ActionType::AutoGenerate,
                            {{{"src/Main.rs", "a", "b", "ai", "modified", std::nullopt},
                              {"src/main.rs", "a", "c", "ai", "modified", std::nullopt},
                              {"Docs/ReadMe.MD", "x", "y", "ai", "added", std::nullopt},
                              {"dir\\Sub.TXT", "x", "y", "ai", "added", std::nullopt},
                              {"README", "x", "y", "ai", "added", std::nullopt},
                              {"de/\u00c4RGER.md", "x", "y", "ai", "added", std::nullopt}}}};
    ASSERT_TRUE(run(service->update_snapshot(r)));
    // From here until the captured text is read, neither the filter nor an update that finds no
    // row may print to standard output.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run(service->filter_duplicate_snapshot_file(session, false)));
    SnapshotFileInfo absent;
    absent.snapshot_id = run(service->get_last_snapshot_files(session)).snapshot->snapshot_id;
    absent.file_path = "never.txt";
    absent.file_action = "added";
    // Updating a path without a row counts as success and not as "not found".
    EXPECT_TRUE(run(service->update_snapshot_file(std::nullopt, "p1", session, absent)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto last = run(service->get_last_snapshot_files(session));
    std::vector<std::string> paths;
    for (const auto& f : last.files) paths.push_back(f.file_path);
    std::sort(paths.begin(), paths.end());
    // Only the file name is lowered, not its folder: "Docs" keeps its capital. A backslash
    // separates folders too, letters outside ASCII are lowered as well, and README, with neither
    // folder nor extension, stays as it is. Capitals sort before small letters here.
    EXPECT_EQ(paths, (std::vector<std::string>{"Docs/readme.md", "README", "de/\u00e4rger.md", "dir\\sub.txt",
                                               "src/main.rs"}));
}

}  // namespace

namespace {

// The repositories' own rules, on the suite's database inside a transaction rolled back after.
class SnapshotV1Rows : public dal_test::AgentDbSuite<SnapshotV1Rows> {
protected:
    // Runs the body in a write transaction that is then made to fail on purpose, so its rows never
    // stay and the result is discarded. An ASSERT inside the body leaves only the body, and the
    // rollback follows all the same.
    template <class F>
    void in_rolled_back(F&& body) {
        std::function<common::RepoResult<bool>(dal::Connection&)> job = [&](dal::Connection& c) -> common::RepoResult<bool> {
            body(c);
            return std::unexpected(common::system_error("roll back"));
        };
        (void)run(common::in_write_transaction<bool>(*db_, std::move(job)));
    }
    // Builds a version whose message id follows from its number, so version 3 has "m3". Fields not
    // set here keep their defaults.
    static Snapshot version(std::string id, std::string session, std::int32_t v) {
        Snapshot s;
        s.snapshot_id = std::move(id);
        s.chat_session_id = std::move(session);
        s.project_id = "p";
        s.chat_message_id = "m" + std::to_string(v);
        s.version = v;
        return s;
    }
    SnapshotRepository snapshots;
    SnapshotFileRepository files;
    StagingRepository staging;
};

TEST_F(SnapshotV1Rows, ArchiveOldVersionsKeepsTheNewest) {
    struct Case {
        std::int32_t keep;
        std::size_t archived;
    };
    // With five versions, keeping two archives 5 - 2 = 3, and keeping seven archives none. A limit
    // of 0 also archives none, so it stands for "no limit" and not for "keep nothing".
    for (auto [keep, archived] : {Case{2, 3}, Case{7, 0}, Case{0, 0}}) {
        in_rolled_back([&](dal::Connection& c) {
            // The same ids serve for each case, because the rollback removed those of the case
            // before.
            for (int v = 1; v <= 5; ++v) ASSERT_TRUE(snapshots.insert(c, version("k" + std::to_string(v), "ks", v)));
            auto refs = snapshots.archive_old_versions(c, "ks", keep);
            ASSERT_TRUE(refs);
            EXPECT_EQ(refs->size(), archived) << keep;
            auto left = snapshots.list_snapshot_ids_by_session_id(c, "ks");
            ASSERT_TRUE(left);
            // Archived versions are left out of this list, so what was archived and what is listed
            // add up to five.
            EXPECT_EQ(left->size(), 5 - archived) << keep;
        });
    }
}

TEST_F(SnapshotV1Rows, StoredTextsAndListsOfMoreThan99Ids) {
    in_rolled_back([&](dal::Connection& c) {
        auto stored = snapshots.insert(c, version("t1", "ts", 1));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->mode, SnapshotMode::builder);
        // Both times of a new row are the same instant, so an untouched row can be told by their
        // equality.
        EXPECT_EQ(stored->created_at->at, stored->updated_at->at);
        // SQL stores texts in a case that the enum does not use. Reading must not fail on them but
        // fall back to pending and builder.
        ASSERT_TRUE(common::execute(c, {"UPDATE snapshot SET state = 'Pending', mode = 'CHAT' WHERE snapshot_id = 't1'", {}}));
        auto back = snapshots.get_by_snapshot_id(c, "t1");
        ASSERT_TRUE(back && *back);
        EXPECT_EQ((*back)->state, ChangeState::pending);
        EXPECT_EQ((*back)->mode, SnapshotMode::builder);

        std::vector<SnapshotFile> many;
        std::vector<std::string> ids;
        // 250 ids need more than two lists of 99: 99 + 99 + 52. Rows missing from the last,
        // shorter part would show in the counts below.
        for (int i = 0; i < 250; ++i) {
            SnapshotFile f;
            f.snapshot_id = "many-" + std::to_string(i);
            f.file_path = "a.txt";
            f.created_by = "user";
            many.push_back(f);
            ids.push_back(f.snapshot_id);
        }
        ASSERT_TRUE(files.upsert_many(c, many));
        auto listed = files.list_by_snapshot_ids(c, ids);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), 250u);
        auto removed = files.delete_by_snapshot_ids(c, ids);
        ASSERT_TRUE(removed);
        // The number returned covers the whole list and not only its last part.
        EXPECT_EQ(*removed, 250u);
        auto none = files.list_by_snapshot_ids(c, {});
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    });
}

TEST_F(SnapshotV1Rows, StagingUpsertsChangeOnlyTheirColumns) {
    in_rolled_back([&](dal::Connection& c) {
        Staging s{"st-1", "ss", "p", "a.txt", "added", "n1", "c1", "ai", ChangeState::pending, {}, {}, {}};
        auto first = staging.insert(c, s);
        ASSERT_TRUE(first);
        Staging again = s;
        // The new id tells whether the upsert replaces the row or changes it: the row found
        // afterwards still has "st-1" but the new content path.
        again.staging_id = "st-2";
        again.state = ChangeState::accepted_all;
        again.new_content_path = "n2";
        ASSERT_TRUE(staging.upsert_many(c, {again}));
        auto back = staging.get_by_file_path(c, "ss", "a.txt");
        ASSERT_TRUE(back && *back);
        EXPECT_EQ((*back)->staging_id, "st-1");
        EXPECT_EQ((*back)->new_content_path, "n2");
        auto all = staging.list_by_session(c, "ss", "p");
        auto non_bulk = staging.list_non_bulk_by_session(c, "ss", "p");
        ASSERT_TRUE(all && non_bulk);
        EXPECT_EQ(all->size(), 1u);
        // The one row is now accepted_all, a state set for a whole session at once, so the list
        // without such rows is empty.
        EXPECT_TRUE(non_bulk->empty());
        auto missing = staging.get_by_staging_id(c, "none");
        ASSERT_TRUE(missing);
        // Looking up an unknown id succeeds with an empty value, unlike the update below, which
        // needs a row and fails with 4040.
        EXPECT_FALSE(*missing);
        Staging other = s;
        // The staging id still belongs to a stored row and only the path is new. The update finds
        // nothing, so it does not go by the id alone.
        other.file_path = "b.txt";
        auto updated = staging.update(c, other);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().code, 4040);
    });
}

}  // namespace
