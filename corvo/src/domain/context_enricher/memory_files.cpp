/*
 * Finds the chat memory folder from the environment, reads the memory files below it and packs
 * what it found into one optional record. load_memory_files drives the rest: it awaits
 * read_memory_file for one path after another, and each of those calls does its file access in a
 * single job on the blocking pool. A file that is missing or unreadable becomes an empty optional
 * and not an error, so one bad file does not hide the others. The caller passes in the current
 * day, which decides the topics folders that are tried.
 */
#include "domain/context_enricher/memory_files.hpp"

#include "domain/memory/topics_memory_lock.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace corvo::context_enricher {
namespace {

namespace fs = std::filesystem;

struct FileRead {
    std::string text;
    std::int64_t updated_at = 0;
};

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(buffer).str();
    // Text that is not valid UTF-8 is dropped whole and not repaired, while path_text below
    // converts a path lossily and keeps it.
    if (!json::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::int64_t modified_millis(const fs::path& path) {
    std::error_code ec;
    auto time = fs::last_write_time(path, ec);
    if (ec) return 0;
    // The epoch of file_clock is up to the implementation, so the time must go through the system
    // clock before its count means milliseconds since 1970.
    auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

// Existence, text and time in one job on the blocking pool.
std::optional<FileRead> read_file_job(const fs::path& path, bool topics_mode) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return std::nullopt;
    // Declared outside the condition so that the hold lasts through the read and the time lookup.
    // Without topics mode it stays empty and locks nothing. The existence check runs before the
    // lock, and a file that vanishes in between is caught by read_whole_file.
    std::shared_lock<std::shared_mutex> hold;
    if (topics_mode) hold = std::shared_lock(memory::topics_memory_lock());
    auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    return FileRead{std::move(*text), modified_millis(path)};
}

std::string path_text(const fs::path& path) { return json::utf8_lossy(path.string()); }

}  // namespace

std::expected<fs::path, std::string> chat_memory_base_dir() {
    auto data_dir = base::read_env(base::env::user_data_dir).value;
    if (data_dir && !data_dir->empty()) return fs::path(*data_dir) / "memory";
    // An empty variable counts as unset and the search moves on; with the first one unset and the
    // second "/home/u" the result is "/home/u/memory".
    for (auto var : {base::env::home, base::env::userprofile}) {
        auto home = base::read_env(var).value;
        if (home && !home->empty()) return fs::path(*home) / "memory";
    }
    return std::unexpected(std::string("Failed to get home directory"));
}

std::expected<fs::path, std::string> project_chat_memory_dir(const std::string& project_id) {
    auto base_dir = chat_memory_base_dir();
    if (!base_dir) return base_dir;
    return *base_dir / "projects" / project_id;
}

std::chrono::year_month_day local_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Falls back to UTC when the local time cannot be worked out. The tm fields count years from
    // 1900 and months from 0, hence the two corrections below.
    if (!localtime_r(&now, &tm)) gmtime_r(&now, &tm);
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string topics_day_name(std::chrono::year_month_day today, int days_back) {
    // Subtracting on sys_days and converting back crosses month and year ends correctly: one day
    // before 2024-03-01 is 2024-02-29, written "20240229".
    std::chrono::year_month_day day{std::chrono::sys_days(today) - std::chrono::days(days_back)};
    char name[16];
    std::snprintf(name, sizeof name, "%04d%02u%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return name;
}

boost::asio::awaitable<std::optional<ChatMemoryItem>> read_memory_file(fs::path path,
                                                                       std::vector<branding::MbRule> rules,
                                                                       bool topics_mode) {
    // The path is copied into the job because the masked path is still made from it after the job
    // has ended.
    auto job = [path, topics_mode] { return read_file_job(path, topics_mode); };
    // The outer optional tells whether the job gave a result, the inner one whether the file could
    // be read.
    std::optional<std::optional<FileRead>> read;
    try {
        read = co_await base::run_blocking(std::move(job));
    } catch (const std::exception&) {
        co_return std::nullopt;  // the job failed: counts as unreadable
    }
    if (!read || !*read) co_return std::nullopt;
    std::string shown = path_text(path);
    if (!rules.empty()) shown = branding::mask_brand_text(shown, rules);
    co_return ChatMemoryItem{std::move((*read)->text), std::move(shown), (*read)->updated_at};
}

boost::asio::awaitable<std::optional<ChatMemoryContext>> load_memory_files(chat::AgentContext context,
                                                                           std::vector<branding::MbRule> rules,
                                                                           MemoryProjects* projects,
                                                                           std::chrono::year_month_day today) {
    auto base_dir = chat_memory_base_dir();
    if (!base_dir) co_return std::nullopt;
    ChatMemoryContext memory;
    fs::path profile = *base_dir / "user_profile.md";
    memory.user_profile = co_await read_memory_file(std::move(profile), rules, false);

    std::string project_id;
    // Without a project service or a known project id, only the user profile can end up in the
    // result.
    if (projects) project_id = projects->get_project_id_by_workspace_folder(context).value_or("");
    if (!project_id.empty()) {
        auto project_dir = project_chat_memory_dir(project_id);
        if (!project_dir) co_return std::nullopt;
        fs::path project_memory = *project_dir / "project_memory.md";
        memory.project_memory = co_await read_memory_file(std::move(project_memory), rules, false);
        // Goes from today (n = 0) back to six days before and stops at the first file that can be
        // read. For 2024-03-02 it tries 20240302, 20240301, 20240229 and so on, so an unreadable
        // newer file gives way to an older one.
        for (int n = 0; n < 7; ++n) {
            fs::path topics_file = *project_dir / topics_day_name(today, n) / "topics.md";
            auto topics = co_await read_memory_file(std::move(topics_file), rules, true);
            if (topics) {
                memory.recent_topics = std::vector<ChatMemoryItem>{std::move(*topics)};
                break;
            }
        }
    }
    if (!memory.user_profile && !memory.project_memory && !memory.recent_topics) co_return std::nullopt;
    co_return memory;
}

}  // namespace corvo::context_enricher
