/*
 * Deletes stale entries from the tool-output folder under the system's temporary folder, handing
 * the scan to run_blocking so the awaiting coroutine does no file work itself. A pass looks at
 * top-level entries, judges each by its own modification time, and logs how many went and how many
 * stayed. A folder that cannot be opened ends the pass early.
 */
#include "domain/toolcall/toolcall_output_cleanup.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <chrono>

namespace corvo::toolcall {

namespace fs = std::filesystem;

fs::path toolcall_output_dir() {
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / "vemo" / "toolcall-output";
}

namespace {

void cleanup_once() {
    constexpr auto max_age = std::chrono::seconds(2592000);
    auto dir = toolcall_output_dir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        CORVO_LOG_INFO("[ToolcallOutputFile] Dir not readable, skipping cleanup: {} {}", dir.string(), ec.message());
        return;
    }
    auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0, retained = 0;
    for (const auto& entry : it) {
        std::error_code tec;
        auto when = entry.last_write_time(tec);
        // An entry exactly 2592000 seconds old still stays; a time in the future gives a negative
        // age and stays too.
        if (tec || now - when <= max_age) {
            ++retained;
            continue;
        }
        std::error_code rec;
        // A sub-folder goes with everything in it, judged by the folder's own time.
        fs::remove_all(entry.path(), rec);
        if (rec) {
            CORVO_LOG_WARN("[ToolcallOutputFile] Failed to remove expired file {} {}", entry.path().string(),
                           rec.message());
            ++retained;
        } else {
            ++removed;
        }
    }
    CORVO_LOG_INFO("[ToolcallOutputFile] Toolcall output cleanup done: removed={}, retained={}", removed, retained);
}

}  // namespace

boost::asio::awaitable<void> cleanup_toolcall_output_files() {
    auto job = [] {
        cleanup_once();
        return 0;
    };
    co_await base::run_blocking(std::move(job));
}

}  // namespace corvo::toolcall
