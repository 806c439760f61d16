#include "domain/plan/memory/memory_cleanup.hpp"

#include "domain/context_enricher/memory_files.hpp"
#include "domain/plan/memory/memory_store.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <atomic>
#include <limits>
#include <system_error>

namespace corvo::plan::memory {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> LAST_MEMORY_CLEANUP_SECS{0};

constexpr std::int64_t week = 604'800;
constexpr std::int64_t day = 86'400;

std::string os_error(const std::error_code& ec, const fs::path& path) { return ec.message() + ": " + path.string(); }

}  // namespace

std::expected<std::uint64_t, std::string> memory_dir_size(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(os_error(ec, path));
    if (fs::is_symlink(status)) return 0;
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(path, ec);
        if (ec) return std::unexpected(os_error(ec, path));
        return size;
    }
    if (!fs::is_directory(status)) return 0;
    std::uint64_t total = 0;
    fs::directory_iterator it(path, ec), end;
    if (ec) return std::unexpected(os_error(ec, path));
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        auto inner = memory_dir_size(it->path());
        if (!inner) {
            std::error_code probe;
            if (fs::is_directory(fs::symlink_status(it->path(), probe))) return inner;
            continue;  // an entry that cannot be read
        }
        total = *inner > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                            : total + *inner;
    }
    return total;
}

bool remove_if_outdated(fs::file_time_type cut_off, std::int64_t age_limit, const CleanupCandidate& candidate) {
    if (candidate.modified >= cut_off) return false;
    std::error_code ec;
    fs::remove_all(candidate.path, ec);
    if (ec) {
        CORVO_LOG_WARN("[memory_cleanup] remove dir failed: {}, path={}", ec.message(), candidate.path.string());
        return false;
    }
    CORVO_LOG_INFO("[memory_cleanup] removed outdated dir (age={}s): path={}", age_limit, candidate.path.string());
    return true;
}

std::expected<void, std::string> memory_cleanup_in(const fs::path& root, CleanupClock clock) {
    std::error_code ec;
    if (!fs::exists(root, ec)) return {};

    // The day's marker: one run a day across processes.
    const fs::path markers = root / ".cleanup";
    fs::create_directories(markers, ec);
    if (ec) return std::unexpected(os_error(ec, markers));
    const std::string today = day_folder_name(clock.today, 0);
    const fs::path marker = markers / ("." + today + ".cleanup");
    if (fs::exists(marker, ec)) return {};
    {
        std::FILE* created = std::fopen(marker.c_str(), "wx");
        if (!created) return std::unexpected(os_error(std::error_code(errno, std::generic_category()), marker));
        std::fclose(created);
    }
    {
        fs::directory_iterator it(markers, ec), end;
        if (ec) return std::unexpected(os_error(ec, markers));
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            std::error_code probe;
            if (!fs::is_regular_file(it->symlink_status(probe)) || !json::is_valid_utf8(name)) continue;
            if (name.ends_with(".cleanup") && name.find(today) == std::string::npos) fs::remove(it->path(), probe);
        }
    }

    // Temporary folders of three days ago and older.
    const std::string tmp_cut_off = day_folder_name(clock.today, 3);
    {
        const fs::path tmp = root / ".tmp";
        fs::directory_iterator it(tmp, ec), end;
        if (!ec) {
            for (; it != end; it.increment(ec)) {
                if (ec) break;
                const std::string name = it->path().filename().string();
                std::error_code probe;
                if (!fs::is_directory(it->path(), probe) || !json::is_valid_utf8(name)) continue;
                if (name < tmp_cut_off) fs::remove_all(it->path(), probe);
            }
        }
        ec.clear();
    }

    auto size = memory_dir_size(root);
    if (!size) return std::unexpected(size.error());
    if (*size <= clock.size_limit) return {};

    const fs::path projects = root / "projects";
    if (!fs::exists(projects, ec)) return {};
    std::vector<CleanupCandidate> candidates;
    fs::directory_iterator it(projects, ec), end;
    if (ec) return std::unexpected(os_error(ec, projects));
    for (; it != end; it.increment(ec)) {
        if (ec) {
            CORVO_LOG_WARN("[memory_cleanup] read project entry failed: {}", ec.message());
            break;
        }
        const fs::path project = it->path();
        std::error_code probe;
        const auto status = fs::symlink_status(project, probe);
        if (probe) {
            CORVO_LOG_WARN("[memory_cleanup] stat project dir failed: {}, path={}", probe.message(), project.string());
            continue;
        }
        if (!fs::is_directory(status)) continue;
        fs::directory_iterator days(project, probe), days_end;
        if (probe) return std::unexpected(os_error(probe, project));
        for (; days != days_end; days.increment(probe)) {
            if (probe) {
                CORVO_LOG_WARN("[memory_cleanup] read dir entry failed: {}, path={}", probe.message(),
                               project.string());
                break;
            }
            std::error_code stat;
            const auto entry_status = fs::symlink_status(days->path(), stat);
            if (stat) {
                CORVO_LOG_WARN("[memory_cleanup] stat entry failed: {}, path={}", stat.message(),
                               days->path().string());
                continue;
            }
            if (!fs::is_directory(entry_status)) continue;
            const auto modified = fs::last_write_time(days->path(), stat);
            if (stat) continue;
            candidates.push_back(CleanupCandidate{days->path(), modified});
        }
    }

    std::int64_t age = INITIAL_CLEANUP_AGE;
    for (;;) {
        const auto cut_off = clock.now - std::chrono::seconds(age);
        std::erase_if(candidates, [&](const CleanupCandidate& c) { return remove_if_outdated(cut_off, age, c); });
        size = memory_dir_size(root);
        if (!size) return std::unexpected(size.error());
        if (*size <= clock.size_limit) {
            CORVO_LOG_INFO("[memory_cleanup] size now {} bytes, under limit after cleanup_age={}s", *size, age);
            return {};
        }
        if (age <= MIN_CLEANUP_AGE) {
            CORVO_LOG_WARN("[memory_cleanup] still over limit ({} bytes) after reaching min cleanup age {}s, giving up",
                           *size, MIN_CLEANUP_AGE);
            return {};
        }
        age = std::max(age - (age > week ? week : day), MIN_CLEANUP_AGE);
        CORVO_LOG_INFO("[memory_cleanup] still over limit ({} bytes), tightening to cleanup_age={}s", *size, age);
    }
}

std::expected<void, std::string> memory_cleanup() {
    auto root = memory_root_dir();
    if (!root) return std::unexpected(root.error());
    return memory_cleanup_in(*root, CleanupClock{context_enricher::local_today(), fs::file_time_type::clock::now(),
                                                 MEMORY_SIZE_LIMIT});
}

bool claim_memory_cleanup_start(std::uint64_t now_secs) {
    std::uint64_t last = LAST_MEMORY_CLEANUP_SECS.load();
    if (last != 0 && (now_secs < last || now_secs - last < static_cast<std::uint64_t>(day))) return false;
    return LAST_MEMORY_CLEANUP_SECS.compare_exchange_strong(last, now_secs);
}

void maybe_start_memory_cleanup() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (!claim_memory_cleanup_start(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)))) return;
    base::task_runtime().blocking_pool().submit([] { (void)memory_cleanup(); });
}

}  // namespace corvo::plan::memory
