#include "domain/plan/memory/memory_store.hpp"

#include "domain/context_enricher/memory_files.hpp"
#include "infrastructure/util/atomic_file.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/json/parser.hpp>

#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <system_error>

namespace corvo::plan::memory {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> memory_root_dir() { return context_enricher::chat_memory_base_dir(); }

std::expected<fs::path, std::string> project_memory_dir(std::string_view project_id) {
    auto root = memory_root_dir();
    if (!root) return root;
    return *root / "projects" / std::string(project_id);
}

std::expected<fs::path, std::string> project_memory_file_path(std::string_view project_id) {
    auto dir = project_memory_dir(project_id);
    if (!dir) return dir;
    return *dir / "project_memory.md";
}

std::expected<fs::path, std::string> user_profile_file_path() {
    auto root = memory_root_dir();
    if (!root) return root;
    return *root / "user_profile.md";
}

namespace {

bool is_ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

std::string base36(std::uint32_t value) {
    static constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        out.insert(out.begin(), digits[value % 36]);
        value /= 36;
    }
    return out;
}

}  // namespace

std::string project_id_of_path(std::string_view path) {
    std::string normalised;
    const bool drive = path.size() >= 3 && !path.starts_with("\\\\") &&
                       ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
                       path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    if (drive) {
        normalised = "/";
        normalised.push_back(static_cast<char>(path[0] | 0x20));
        path.remove_prefix(2);
    }
    for (char c : path) normalised.push_back(c == '\\' ? '/' : c);

    const std::u32string chars = base::utf8::decode(normalised);
    std::string sanitised;
    sanitised.reserve(chars.size());
    for (char32_t c : chars) sanitised.push_back(is_ascii_alnum(c) ? static_cast<char>(c) : '-');
    if (sanitised.size() <= 100) return sanitised;

    std::uint32_t hash = 0;  // a signed 32-bit sum with wrap-around, kept unsigned
    for (char32_t c : chars) hash = hash * 31u + static_cast<std::uint32_t>(c);
    const std::uint32_t magnitude = static_cast<std::int32_t>(hash) < 0 ? 0u - hash : hash;
    return sanitised.substr(sanitised.size() - 100) + "-" + base36(magnitude);
}

std::optional<std::string> get_project_id_by_workspace_folder(const chat::AgentContext& context) {
    std::string path;
    if (context.workspace_folder && !context.workspace_folder->empty()) {
        path = *context.workspace_folder;
    } else {
        if (!context.workspace_folders || context.workspace_folders->empty()) return std::nullopt;
        path = context.workspace_folders->front();
        if (path.empty()) {
            CORVO_LOG_WARN("[get_project_id_by_workspace_folder] empty workspace");
            return std::nullopt;
        }
    }
    std::string id = project_id_of_path(path);
    if (id.empty()) {
        CORVO_LOG_WARN("[get_project_id_by_workspace_folder] empty project_id from workspace");
        return std::nullopt;
    }
    return id;
}

bool is_usable_session_id(std::string_view session_id) {
    return !session_id.empty() && session_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::shared_ptr<std::shared_mutex> session_memory_lock(const std::string& session_id) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::shared_mutex>, std::less<>> locks;
    std::lock_guard hold(guard);
    auto& lock = locks[session_id];
    if (!lock) lock = std::make_shared<std::shared_mutex>();
    return lock;
}

std::expected<void, std::string> write_memory_file_atomic(std::string_view content, std::string_view label,
                                                          const fs::path& target) {
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("failed to create {}: {}", target.parent_path().string(), ec.message()));
    auto written = util::write_file_atomically(target, content);
    if (!written) return std::unexpected(fmt::format("failed to write {} ({}): {}", target.string(), label, written.error()));
    return {};
}

namespace {

constexpr std::size_t small_file_limit = 1024 * 1024;
constexpr std::size_t chunk_size = 64 * 1024;

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool is_one_json_value(std::string_view text) {
    boost::json::stream_parser parser;
    boost::system::error_code ec;
    parser.write(text.data(), text.size(), ec);
    if (!ec) parser.finish(ec);
    return !ec;
}

// The accepted form of a line, if any.
std::optional<std::string> accepted(std::string_view line) {
    auto trimmed = trim(line);
    if (trimmed.empty() || !is_one_json_value(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

std::string io_error(std::string_view what) { return fmt::format("{}: {}", what, std::error_code(errno, std::generic_category()).message()); }

}  // namespace

std::expected<std::vector<std::string>, std::string> read_last_n_lines(std::FILE* file, std::size_t n) {
    std::vector<std::string> out;
    if (n == 0) return out;
    if (std::fseek(file, 0, SEEK_END) != 0) return std::unexpected(io_error("seek"));
    const long end = std::ftell(file);
    if (end < 0) return std::unexpected(io_error("tell"));
    const auto size = static_cast<std::size_t>(end);
    if (size == 0) return out;
    if (std::fseek(file, 0, SEEK_SET) != 0) return std::unexpected(io_error("seek"));

    if (size <= small_file_limit) {
        std::string bytes(size, '\0');
        const std::size_t got = std::fread(bytes.data(), 1, size, file);
        if (got != size && std::ferror(file)) return std::unexpected(io_error("read"));
        bytes.resize(got);
        if (!json::is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        std::deque<std::string> ring;
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const auto cut = rest.find('\n');
            const std::string_view line = rest.substr(0, cut);
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
            if (auto kept = accepted(line)) {
                if (ring.size() == n) ring.pop_front();
                ring.push_back(std::move(*kept));
            }
        }
        out.assign(std::make_move_iterator(ring.rbegin()), std::make_move_iterator(ring.rend()));
        return out;
    }

    // Backwards: `carry` holds the text of later chunks before their first line feed.
    std::string carry;
    std::size_t chunk_end = size;
    std::string chunk;
    while (chunk_end > 0 && out.size() < n) {
        const std::size_t start = chunk_end > chunk_size ? chunk_end - chunk_size : 0;
        chunk.assign(chunk_end - start, '\0');
        if (std::fseek(file, static_cast<long>(start), SEEK_SET) != 0) return std::unexpected(io_error("seek"));
        if (std::fread(chunk.data(), 1, chunk.size(), file) != chunk.size())
            return std::unexpected(io_error("read"));
        chunk += carry;
        std::size_t line_end = chunk.size();
        for (;;) {
            const auto feed = line_end == 0 ? std::string::npos : chunk.rfind('\n', line_end - 1);
            if (feed == std::string::npos) break;
            const std::string_view line(chunk.data() + feed + 1, line_end - feed - 1);
            if (auto kept = accepted(json::utf8_lossy(line))) {
                out.push_back(std::move(*kept));
                if (out.size() == n) return out;
            }
            line_end = feed;
        }
        carry.assign(chunk, 0, line_end);
        chunk_end = start;
    }
    if (out.size() < n)
        if (auto kept = accepted(json::utf8_lossy(carry))) out.push_back(std::move(*kept));
    return out;
}

std::string day_folder_name(std::chrono::year_month_day day, int days_back) {
    return context_enricher::topics_day_name(day, days_back);
}

std::vector<std::string> read_latest_message_overview_on(const std::string& session_id,
                                                         const std::string& project_folder,
                                                         const std::string& file_name,
                                                         std::chrono::year_month_day today) {
    std::vector<std::string> result;
    if (!is_usable_session_id(session_id)) {
        CORVO_LOG_WARN("[read_latest_message_overview] unusable session id, no memory read");
        return result;
    }
    result.reserve(10);
    auto lock = session_memory_lock(session_id);
    for (int d = 0; d < 30 && result.size() <= 9; ++d) {
        const fs::path path = fs::path(project_folder) / day_folder_name(today, d) / file_name;
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        std::shared_lock<std::shared_mutex> hold(*lock, std::defer_lock);
        if (d < 3) hold.lock();
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (!file) continue;
        auto lines = read_last_n_lines(file.get(), 10 - result.size());
        if (!lines) {
            CORVO_LOG_WARN("[read_latest_message_overview] read_last_n_lines failed for {}: {}", path.string(),
                           lines.error());
            continue;
        }
        for (auto& line : *lines) result.push_back(std::move(line));
    }
    return result;
}

std::vector<std::string> read_latest_message_overview(const std::string& session_id,
                                                      const std::string& project_folder,
                                                      const std::string& file_name) {
    return read_latest_message_overview_on(session_id, project_folder, file_name, context_enricher::local_today());
}

}  // namespace corvo::plan::memory
