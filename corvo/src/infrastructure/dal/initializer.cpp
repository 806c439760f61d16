/*
 * Opens the agent database at start-up and, when that fails, tries to put the recovery copy in its
 * place and open again. A loop walks the stage variant: a successful open goes straight to Finish,
 * a failed one through Recover and InitAfterRecover, and a recorded failure ends the loop from
 * whichever stage it occurred in. The first open error travels along in the stages, so that the
 * final error can show it beside the error of the step that failed. Backup and size reporting
 * start only once a database is open.
 */
#include "infrastructure/dal/initializer.hpp"

#include "infrastructure/dal/backup.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/recovery.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"

#include "corvo/base/log.hpp"

namespace corvo::dal {

// The case numbers are the positions of the alternatives in the variant, so reordering those means
// reordering these.
std::string_view InitializerStage::name() const {
    switch (state.index()) {
        case 0: return "init";
        case 1: return "recover";
        case 2: return "init_after_recover";
        default: return "finish";
    }
}

namespace {

// What SQLCipher reports for a key that does not fit (or a file that is not a database at all).
bool is_not_a_database(const SqlError& e) {
    // 26 is SQLITE_NOTADB. The message is searched as well, for errors that carry the text under
    // another code.
    return e.code == 26 || e.message.find("file is not a database") != std::string::npos;
}

// Puts the files back as they were before the recovery and ends it; a failure is logged, naming
// where the database that did not open is kept.
asio::awaitable<SqlResult<void>> put_files_back(std::string db_path, std::string recovery_db_path,
                                                std::optional<std::string> aside) {
    // The recovery is ended only after the files have been moved back, and it is ended even if
    // that move failed.
    auto undone = co_await undo_recovery(db_path, std::move(recovery_db_path), aside);
    end_recovery();
    if (!undone)
        CORVO_LOG_ERROR("[DB] Failed to put the database files back ({}); the database that did not open "
                        "is kept at {}",
                        undone.error().display(), aside.value_or(db_path));
    co_return undone;
}

}  // namespace

// Reads first_error without a null check, so each InitializerError needs one. Stopped and
// KeyRejected have their own sentences; the other two kinds share the last form, for example
// "original error: A, recover database failed, B".
std::string InitializerError::display() const {
    if (kind == Kind::Stopped)
        return "the start was stopped during the recovery of the database " + db_path + " (original error: " +
               first_error->display() + "): " + step_error.display();
    if (kind == Kind::KeyRejected)
        return "the database key does not open the database " + db_path + " nor its recovery copy " +
               recovery_db_path + "; both files are left as they were (original error: " + first_error->display() +
               ", error with the recovery copy: " + step_error.display() + ")";
    std::string prefix = kind == Kind::RecoveryFailed ? "original error: " : "error after recover, original error: ";
    return prefix + first_error->display() + ", recover database failed, " + step_error.display();
}

asio::awaitable<std::expected<AgentDbConnection, InitializerError>> initialize_with_recovery(
    DatabaseInitializer initializer) {
    auto timer = telemetry::start_drelm_timer();
    auto machine_id = telemetry::custom_machine_id();
    std::optional<InitializerError> failure;
    std::optional<AgentDbConnection> opened_db;
    std::string failed_stage;
    // Copies both paths into the error, which outlives the initializer.
    auto error_of = [&](InitializerError::Kind kind, std::shared_ptr<const SqlError> first, SqlError step) {
        return InitializerError{kind, std::move(first), std::move(step), initializer.db_path,
                                initializer.recovery_db_path};
    };

    // Setting failure ends the loop without changing the stage. Otherwise the loop ends at Finish,
    // which is entered only right after opened_db is set.
    while (!std::holds_alternative<InitializerStage::Finish>(initializer.stage.state) && !failure) {
        auto& state = initializer.stage.state;
        if (std::holds_alternative<InitializerStage::Init>(state)) {
            // Copies are moved into the call because the later stages and the backup task need the
            // path and the key again.
            std::string path = initializer.db_path, key = initializer.key;
            auto opened = co_await init_database(std::move(path), std::move(key));
            if (opened) {
                opened_db = std::move(*opened);
                state = InitializerStage::Finish{};
            } else {
                state = InitializerStage::Recover{std::make_shared<const SqlError>(std::move(opened.error()))};
            }
        } else if (auto* recover = std::get_if<InitializerStage::Recover>(&state)) {
            // Taken out of the stage first: assigning a new stage below destroys the Recover
            // object that `recover` points into, while the shared pointer keeps the error alive.
            auto first = recover->first_error;
            // Paired with one end_recovery() for each outcome handled below, called directly or
            // through put_files_back(). A new early exit from these two stages needs one too.
            begin_recovery();
            CORVO_LOG_INFO("[DB] Starting database recovery using backup mode");
            // The copy must open with the key before anything moves: a copy that does not fails as
            // the open after a recovery would, with both files where they were.
            std::string copy = initializer.recovery_db_path, key = initializer.key;
            auto proven = co_await prove_recovery_copy(std::move(copy), std::move(key));
            if (!proven) {
                end_recovery();
                CORVO_LOG_ERROR("[Corvo Server] Failed to initialize recovered database: {}", proven.error().display());
                // Written out because the stage is still Recover and name() would say "recover"; a
                // copy that does not open is reported like a failed open after the recovery.
                failed_stage = "init_after_recover";
                // The key is blamed only when both files read as "not a database". If the first
                // open failed with a disk error, say, and only the copy reads that way, the kind
                // is ReinitFailed.
                auto kind = is_not_a_database(*first) && is_not_a_database(proven.error())
                                ? InitializerError::Kind::KeyRejected
                                : InitializerError::Kind::ReinitFailed;
                failure = error_of(kind, first, std::move(proven.error()));
                continue;
            }
            // The last point at which a stop needs no undoing: no file has moved yet, so ending
            // the recovery is enough.
            if (recovery_stop_requested()) {
                end_recovery();
                failed_stage = initializer.stage.name();
                failure = error_of(InitializerError::Kind::Stopped, first,
                                   SqlError::custom("the start was stopped before the recovery moved any file"));
                continue;
            }
            std::string path = initializer.db_path, recovery = initializer.recovery_db_path;
            auto recovered = co_await recover_database(std::move(path), std::move(recovery));
            if (recovered) {
                // From here on the files have moved, so a failure or a stop must go through
                // put_files_back(), which needs `aside` to find the original.
                state = InitializerStage::InitAfterRecover{first, std::move(*recovered)};
            } else {
                end_recovery();
                CORVO_LOG_ERROR("[Corvo Server] Failed to recover database: {}", recovered.error().display());
                failed_stage = initializer.stage.name();
                failure = error_of(InitializerError::Kind::RecoveryFailed, first, std::move(recovered.error()));
            }
        } else if (auto* reinit = std::get_if<InitializerStage::InitAfterRecover>(&state)) {
            // Both values are copied out because the Finish assignment below destroys the stage
            // that holds them.
            auto first = reinit->first_error;
            auto aside = reinit->aside;
            std::string path = initializer.db_path, key = initializer.key;
            auto opened = co_await init_database(std::move(path), std::move(key));
            // Tested before the result of the open, so a stop wins even if the recovered database
            // opened well.
            if (recovery_stop_requested()) {
                // A start that ends now must not leave the older copy in the database's place.
                if (opened) co_await opened->close_and_wait();
                failed_stage = initializer.stage.name();
                auto undone = co_await put_files_back(initializer.db_path, initializer.recovery_db_path, aside);
                if (!undone) {
                    failure = error_of(InitializerError::Kind::Stopped, first, std::move(undone.error()));
                } else {
                    failure = error_of(InitializerError::Kind::Stopped, first,
                                       SqlError::custom("the start was stopped during the recovery; the database "
                                                        "files are back where they were"));
                }
                continue;
            }
            if (opened) {
                // The recovery ends only now that the copy has opened; until then the files might
                // still have to go back.
                end_recovery();
                if (aside)
                    CORVO_LOG_ERROR("[DB] The database did not open ({}); its recovery copy is served instead and "
                                    "the database that did not open is kept at {}",
                                    first->display(), *aside);
                opened_db = std::move(*opened);
                state = InitializerStage::Finish{};
                continue;
            }
            CORVO_LOG_ERROR("[Corvo Server] Failed to initialize recovered database: {}", opened.error().display());
            failed_stage = initializer.stage.name();
            auto undone = co_await put_files_back(initializer.db_path, initializer.recovery_db_path, aside);
            // Kept apart from KeyRejected even if both errors read "not a database": that kind's
            // message promises that both files are as they were, which does not hold when putting
            // them back failed. The kind is therefore chosen only after the undo.
            if (!undone) {
                failure = error_of(InitializerError::Kind::ReinitFailed, first, std::move(opened.error()));
            } else if (is_not_a_database(*first) && is_not_a_database(opened.error())) {
                failure = error_of(InitializerError::Kind::KeyRejected, first, std::move(opened.error()));
            } else {
                failure = error_of(InitializerError::Kind::ReinitFailed, first, std::move(opened.error()));
            }
        }
    }

    if (failure) {
        // The event carries the error of the step that failed, not the first open error, and
        // failed_stage says where it happened.
        telemetry::end_drelm_event_without_context(
            timer, {std::string(telemetry::kesto_corvo_db_error), {failure->step_error.display(), telemetry::DrelmEventStatus::Failed, failed_stage, machine_id}});
        co_return std::unexpected(std::move(*failure));
    }

    // Reached only with an open database, so the backup task never starts after a failed
    // initialization.
    start_backup_task(initializer.db_path, initializer.backup_db_path, initializer.key);
    start_size_report_task(initializer.db_path);
    telemetry::end_drelm_event_without_context(timer, {std::string(telemetry::kesto_corvo_db_init), {"", telemetry::DrelmEventStatus::Success, "init", machine_id}});
    // The optional holds a value here: without a failure the loop can end only at Finish.
    co_return std::move(*opened_db);
}

}  // namespace corvo::dal
