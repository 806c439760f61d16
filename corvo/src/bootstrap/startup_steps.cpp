// The steps of start-up before the domain module is built: the boot configuration, the agent
// database and the model configuration cache, the snapshot store, the sandbox folder, the legacy
// import and the manager monitor.
#include "bootstrap/startup_steps.hpp"

#include "ai_config/source.hpp"
#include "bootstrap/legacy_import.hpp"
#include "bootstrap/manager_monitor.hpp"
#include "domain/sandbox/sandbox_cells.hpp"
#include "domain/snapshot/snapshot_store.hpp"
#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/initializer.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"
#include "infrastructure/util/utc_date_time.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/snapshot/v2/git_repo.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvo::bootstrap {

namespace asio = boost::asio;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

namespace {

// With every attempt timing out, start-up spends about 3 x 5 s plus waits of 1 s and 2 s, some 18
// s, before the process exits.
constexpr int boot_config_attempts = 3;
constexpr auto boot_config_attempt_limit = std::chrono::seconds(5);

std::string required_env(base::EnvVar var) {
    auto v = base::read_env_var(var);
    if (!v) fail(std::string(var.name) + " environment variable not set");
    return *v;
}

// One try: connect, fetch, install. A configuration that is already installed counts as success
// without connecting. Installing comes last, so an attempt that fails earlier leaves nothing
// installed, and the next one begins with a new connection.
asio::awaitable<std::expected<void, std::string>> boot_config_attempt() {
    if (ai_config::boot_config_installed()) co_return std::expected<void, std::string>{};
    auto source = co_await ai_config::connect_boot_config_source();
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto config = co_await (*source)->fetch_boot_config();
    if (!config) co_return std::unexpected(std::move(config.error()));
    ai_config::install_boot_config(std::move(*config));
    co_return std::expected<void, std::string>{};
}

}  // namespace

// Leaves the loop in one of two ways: it returns after a successful attempt, or ends the process
// after the last failed one. The caller therefore never resumes normally without an installed
// configuration.
asio::awaitable<void> init_boot_config() {
    auto ex = co_await asio::this_coro::executor;
    std::uint64_t delay = 1;
    for (int attempt = 1; attempt <= boot_config_attempts; ++attempt) {
        CORVO_LOG_INFO("[Corvo Server] initializing boot config (attempt {}/{})", attempt, boot_config_attempts);
        auto work = boot_config_attempt();
        // The result has two layers: an empty outer value means the time limit struck, while a
        // present one holds the attempt's own success or error text.
        auto outcome = co_await base::within(boot_config_attempt_limit, std::move(work));
        bool timed_out = !outcome;
        std::string error;
        if (!timed_out) {
            auto& r = *outcome;
            if (r) {
                CORVO_LOG_INFO("[Corvo Server] boot config inited");
                co_return;
            }
            error = r.error();
        }
        if (attempt < boot_config_attempts) {
            if (timed_out)
                CORVO_LOG_WARN(
                    "[Corvo Server] boot config fetch timeout on attempt {} ({}s per attempt). Retrying after {}s...",
                    attempt, boot_config_attempt_limit.count(), delay);
            else
                CORVO_LOG_WARN("[Corvo Server] boot config fetch error on attempt {}: {}. Retrying after {}s...",
                               attempt, error, delay);
            // The wait doubles after each failure: 1 s after attempt 1, 2 s after attempt 2. The
            // cap of 30 s would matter only with more attempts, as the third failure does not
            // wait.
            asio::steady_timer wait(ex, std::chrono::seconds(delay));
            co_await wait.async_wait(asio::use_awaitable);
            delay = std::min<std::uint64_t>(delay * 2, 30);
            continue;
        }
        if (timed_out)
            CORVO_LOG_ERROR("[Corvo Server] boot config fetch timeout after {} attempts ({}s per attempt)",
                            boot_config_attempts, boot_config_attempt_limit.count());
        else
            CORVO_LOG_ERROR("[Corvo Server] boot config fetch failed after {} attempts: {}", boot_config_attempts,
                            error);
        // _Exit runs no static destructors or atexit handlers and need not flush stdio, so
        // buffered output is written out first.
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// The database, its backup and its recovery copy are given as siblings in the "corvo" folder under
// the data directory. Failure throws and so ends start-up.
asio::awaitable<dal::AgentDbConnection> init_database(std::string data_dir, std::string key_material) {
    CORVO_LOG_INFO("[Corvo Server] Initializing database");
    fs::path folder = fs::path(data_dir) / "corvo";
    dal::DatabaseInitializer init;
    init.db_path = (folder / "database.db").string();
    init.backup_db_path = (folder / "database.backup.db").string();
    init.recovery_db_path = (folder / "database.recovery.db").string();
    init.key = key_material;
    // Copied because `init` is moved into the call below, and the error branch still needs the
    // path.
    std::string db_path = init.db_path;
    auto r = co_await dal::initialize_with_recovery(std::move(init));
    if (!r) {
        // The error_code overload keeps a missing or unreadable file from throwing and hiding the
        // real error; its size is then reported as 0.
        std::error_code ec;
        auto size = fs::file_size(db_path, ec);
        fail("[Corvo Server] Failed to initialize database " + r.error().display() +
             ", db_size=" + std::to_string(ec ? 0 : size));
    }
    CORVO_LOG_INFO("[Corvo Server] database initialized successfully");
    co_return std::move(*r);
}

// Unlike a database failure, a failure here is only logged: start-up goes on without the cache
// having been initialised.
void init_model_config_cache(model::ModelConfigDbCacheCell& cell, const dal::AgentDbConnection& db) {
    CORVO_LOG_INFO("[Corvo Server] Initializing model config db cache");
    auto made = cell.init(db);
    if (!made) {
        CORVO_LOG_ERROR("[Corvo Server] Failed to initialize model config db cache: {}", made.error());
        return;
    }
    CORVO_LOG_INFO("[Corvo Server] Model config db cache initialized successfully");
}

// The version chain's tables live in the agent database: the snapshot connection cell shares its
// pools. The content files' base folder is made here.
asio::awaitable<void> init_snapshot_store(dal::AgentDbConnection db) {
    CORVO_LOG_INFO("[Corvo Server] initializing snapshot_db_and_file");
    telemetry::DrelmTimer timer{std::chrono::steady_clock::now()};
    // Read first, so that a missing variable throws before the connection cell is touched or the
    // git job is started.
    std::string file_dir = required_env(base::env::file_base_dir);
    (void)co_await snapshot::init_snapshot_db_connection("", "", std::move(db));
    // Not awaited: the store counts as initialised whether or not this job has finished. It
    // belongs to the start-up set, through which shutdown cancels it.
    startup_tasks().spawn(snapshot::v2::set_up_git());
    // The job returns the error text, empty for success. A folder that already exists is a success
    // too, because create_directories sets no error for it.
    auto job = [file_dir]() -> std::string {
        std::error_code ec;
        fs::create_directories(file_dir, ec);
        return ec ? ec.message() : std::string();
    };
    auto created = *co_await base::run_blocking(std::move(job));
    if (created.empty()) {
        CORVO_LOG_INFO("[Corvo Server] snapshot_db_and_file initialized successfully");
        co_return;
    }
    // A folder that could not be made is reported to telemetry and to the log, and the coroutine
    // then returns normally rather than throwing.
    std::string error = "cannot create the file folder " + file_dir + ": " + created;
    telemetry::DbDrelmEvent event{std::string(telemetry::kesto_corvo_db_error), {error, telemetry::DrelmEventStatus::Failed, "init", ""}};
    telemetry::end_drelm_event_without_context(timer, event);
    CORVO_LOG_ERROR("[Corvo Server] Failed to initialize snapshot_db_and_file: {}", error);
}

asio::awaitable<void> init_sandbox_folder() {
    auto data_dir = base::read_env_var(base::env::modular_data_dir);
    if (!data_dir) fail("KESTO_MODULAR_DATA_DIR environment variable not set");
    std::string folder = (fs::path(*data_dir) / "corvo" / "sandbox").string();
    auto job = [folder] {
        std::error_code ec;
        if (!fs::exists(folder, ec)) fs::create_directories(folder, ec);
        return 0;
    };
    co_await base::run_blocking(std::move(job));
    // Set only once the creation job has finished, so nobody learns the path from this cell before
    // then.
    sandbox_cells::set_sandbox_storage(folder);
}

void start_legacy_import(asio::any_io_executor ex) {
    auto data_dir = base::read_env_var(base::env::modular_data_dir);
    if (!data_dir) fail("KESTO_MODULAR_DATA_DIR environment variable should be set");
    std::string legacy_db = *data_dir + "/ai-chat/database.db";
    std::string legacy_snapshots = *data_dir + "/ai-chat/snapshot";
    std::string key = legacy_database_key();
    // The empty fallback does not come into play when init_snapshot_store has run first, since
    // that step throws when the same variable is missing.
    std::string destination = base::env_or(base::env::file_base_dir, "");
    std::error_code ec;
    // symlink_status looks at the entry itself, so a symbolic link counts as present even when its
    // target is gone.
    if (fs::exists(fs::symlink_status(legacy_db, ec))) {
        CORVO_LOG_INFO("[Corvo Server] migrating ai-chat snapshot db and file");
        // The snapshot service is made right here, while the import itself runs as a job on `ex`;
        // this function returns without waiting for its outcome.
        startup_tasks().spawn(migrate_legacy_chat_data(legacy_snapshot_service(destination), legacy_db, key,
                                                       legacy_snapshots, destination),
                              ex);
    } else {
        CORVO_LOG_INFO("[Corvo Server] ai-chat database not exists, skip migrating");
    }
}

// Watches the manager named by KESTO_MANAGER_PID for the rest of the process's life; without a pid
// text no watchdog runs.
void start_manager_monitor() {
    CORVO_LOG_INFO("[Corvo Server] start manager monitor");
    auto pid = base::read_env_var(base::env::manager_pid);
    std::uint64_t seconds = base::env_u64(base::read_env_var(base::env::manager_monitor_sleep_seconds)).value_or(15);
    // ManagerWatchdog takes an empty text to mean the pid file, so this test keeps that mode from
    // being chosen here.
    if (pid && !pid->empty()) {
        // One watchdog per process: the mutex orders concurrent callers, and a later call finds
        // the pointer set and starts no second thread.
        static std::unique_ptr<ManagerWatchdog> watchdog;
        static std::mutex m;
        std::lock_guard lock(m);
        if (!watchdog) {
            std::string line = "[" + util::to_local_display(util::UtcDateTime::now()) +
                               "] Manager monitor thread started, pid_str: " + *pid +
                               ", check interval: " + std::to_string(seconds) + "s\n";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            // The setting is unsigned and the duration signed, so the value is capped before the
            // cast. Without the cap, 18446744073709551615 would turn into -1 s.
            auto interval = std::chrono::seconds(
                static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::chrono::seconds::max().count())));
            try {
                // The pointer is assigned only after construction succeeds, so a failed thread
                // start leaves it empty and a later call can try again.
                watchdog = std::make_unique<ManagerWatchdog>(*pid, interval, exit_after_manager);
            } catch (const std::system_error&) {
                fail("failed to spawn thread");
            }
        }
    }
    CORVO_LOG_INFO("[Corvo Server] start manager monitor successfully");
}

}  // namespace corvo::bootstrap
