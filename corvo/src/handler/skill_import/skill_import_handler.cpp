#include "handler/skill_import/skill_import_handler.hpp"

#include "handler/reply_records.hpp"
#include "handler/skill_import/skill_import_records.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/status_text.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/regular_file.hpp"
#include "corvo/base/runtime.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace corvo::handler {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using Outcome = std::expected<std::string, std::string>;

namespace {

std::uint64_t setting_or(base::EnvVar var, std::uint64_t fallback) {
    auto n = base::env_u64(base::read_env_var(var));
    return n && *n > 0 ? *n : fallback;
}

std::string name_text(const fs::path& p) { return json::utf8_lossy(p.filename().native()); }
std::string path_text(const fs::path& p) { return json::utf8_lossy(p.native()); }

bool skipped_name(std::string_view name) {
    return name.starts_with("._") || name == "__MACOSX" || name == ".DS_Store";
}

fs::path system_temp_dir() {
    if (auto v = base::read_env_bytes(base::env::tmpdir); v && !v->empty()) return fs::path(*v);
    return "/tmp";
}

// Runs a file job on the blocking pool; a job that throws is "background task failed".
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F job) {
    try {
        auto r = co_await base::run_blocking(job);
        co_return std::move(*r);
    } catch (...) {
        co_return std::unexpected(std::string("background task failed"));
    }
}

asio::awaitable<void> remove_quietly(fs::path dir) {
    auto job = [dir = std::move(dir)]() -> std::expected<void, std::string> {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return {};
    };
    (void)co_await on_pool(std::move(job));
}

// ---- download ----

struct DownloadTexts {
    std::string_view before;  // followed by the URL
    std::string_view after;   // followed by the length and " bytes, extracting..."
};

asio::awaitable<std::expected<std::string, std::string>> download(std::string url, DownloadTexts texts,
                                                                  SkillImportLimits limits) {
    CORVO_LOG_INFO("{}{}", texts.before, url);
    auto client = http::plain_http_client().proxied;
    auto exchange = client->start(http::CurlRequest{.method = "GET", .url = url, .headers = {}, .body = {}});
    const auto deadline = std::chrono::steady_clock::now() + limits.download_timeout;
    const auto timed_out = fmt::format("Download timed out after {} ms", limits.download_timeout.count());
    auto head = co_await exchange->head_before(deadline);
    if (!head) co_return std::unexpected(timed_out);
    if (!*head) co_return std::unexpected(head->error().text);
    const int status = (*head)->status;
    if (status < 200 || status > 299)
        co_return std::unexpected("Download failed with status: " + http::status_text(status));
    std::string body;
    for (;;) {
        auto bytes = co_await exchange->read_before(deadline);
        if (!bytes) co_return std::unexpected(timed_out);
        if (!*bytes) co_return std::unexpected(bytes->error().text);
        if ((*bytes)->empty()) break;
        if (body.size() + (*bytes)->size() > limits.download_bytes)
            co_return std::unexpected(fmt::format("Download exceeds the limit of {} bytes", limits.download_bytes));
        body += **bytes;
    }
    CORVO_LOG_INFO("{}{} bytes, extracting...", texts.after, body.size());
    co_return body;
}

// ---- unpack ----

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    std::string text = s ? s : "unknown error";
    const bool unsupported = text.find("nsupported") != std::string::npos;
    return (unsupported ? "unsupported Zip archive: " : "invalid Zip archive: ") + text;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The entry's path below the extraction folder; nothing when it is absolute or climbs out.
std::optional<fs::path> enclosed_path(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path relative;
    for (const auto& part : fs::path(name)) {
        if (part == "..") return std::nullopt;
        if (part.empty() || part == ".") continue;
        relative /= part;
    }
    return relative;
}

std::expected<void, std::string> write_entry(archive* a, const fs::path& target, mode_t perm,
                                             std::uint64_t& unpacked, const SkillImportLimits& limits) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    struct Fd {
        int fd;
        ~Fd() { ::close(fd); }
    } owned{fd};
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archive_text(a));
        unpacked += size;
        if (unpacked > limits.unpacked_bytes)
            return std::unexpected(
                fmt::format("invalid Zip archive: unpacked size exceeds the limit of {} bytes", limits.unpacked_bytes));
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno_text(errno));
        const char* p = static_cast<const char*>(block);
        while (size > 0) {
            const ssize_t n = ::write(fd, p, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno_text(errno));
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    if (perm != 0 && ::fchmod(fd, perm & 0777) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

SkillImportLimits SkillImportLimits::from_settings() {
    SkillImportLimits limits;
    limits.download_bytes = setting_or(base::env::skill_import_max_download_bytes, limits.download_bytes);
    limits.entries = setting_or(base::env::skill_import_max_entries, limits.entries);
    limits.unpacked_bytes = setting_or(base::env::skill_import_max_unpacked_bytes, limits.unpacked_bytes);
    limits.download_timeout = base::wait_of_ms(setting_or(base::env::skill_import_download_timeout_ms,
                                                          static_cast<std::uint64_t>(limits.download_timeout.count())));
    return limits;
}

std::string sanitize_skill_name(std::string_view text) {
    static const RE2 other(R"([^a-zA-Z0-9\-_\x{4e00}-\x{9fa5}])");
    static const RE2 dashes("-+");
    std::string name(text);
    RE2::GlobalReplace(&name, other, "-");
    RE2::GlobalReplace(&name, dashes, "-");
    const auto first = name.find_first_not_of('-');
    if (first == std::string::npos) return "skill";
    return name.substr(first, name.find_last_not_of('-') - first + 1);
}

std::expected<void, std::string> unpack_zip(std::string_view bytes, const fs::path& dir,
                                            const SkillImportLimits& limits) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a) return std::unexpected(std::string("invalid Zip archive: out of memory"));
    archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected(archive_text(a.get()));
    std::uint64_t entries = 0;
    std::uint64_t unpacked = 0;
    // Folders get their own bits once everything below them is written.
    std::vector<std::pair<fs::path, mode_t>> folders;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archive_text(a.get()));
        if (++entries > limits.entries)
            return std::unexpected(fmt::format("invalid Zip archive: more than {} entries", limits.entries));
        const char* raw = archive_entry_pathname(entry);
        if (!raw) raw = archive_entry_pathname_utf8(entry);
        auto relative = enclosed_path(raw ? raw : "");
        if (!relative) return std::unexpected(std::string("invalid Zip archive: Invalid file path"));
        if (archive_entry_is_encrypted(entry))
            return std::unexpected(std::string("unsupported Zip archive: Password required to decrypt file"));
        if (relative->empty()) continue;
        const fs::path target = dir / *relative;
        const mode_t perm = archive_entry_perm(entry);
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            std::error_code ec;
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(ec.message());
            folders.emplace_back(target, perm);
            continue;
        }
        // No link comes from an archive: a link entry would let later entries or the copy reach
        // outside the folder.
        if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
        if (auto written = write_entry(a.get(), target, perm, unpacked, limits); !written) return written;
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (it->second != 0) ::chmod(it->first.c_str(), (it->second & 0777) | S_IRWXU);
    return {};
}

namespace {

// ---- locate, install, copy ----

struct SkillLocation {
    fs::path source;
    std::string name;
};

std::expected<SkillLocation, std::string> locate(const fs::path& dir, const std::string& skill_id) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        std::error_code ignored;
        if (p.filename() == "SKILL.md" && fs::is_regular_file(p, ignored))
            return SkillLocation{dir, sanitize_skill_name(skill_id)};
        if (fs::is_directory(p, ignored) && fs::exists(fs::symlink_status(p / "SKILL.md", ignored)))
            return SkillLocation{p, name_text(p)};
    }
    if (ec) return std::unexpected(ec.message());
    return std::unexpected(std::string("Invalid skill package: SKILL.md not found"));
}

// `ancestors` holds the canonical folders being copied above this one: a link back to one of
// them is skipped rather than copied without end.
std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& destination,
                                           std::set<fs::path>& ancestors) {
    std::error_code ec;
    const fs::path here = fs::canonical(source, ec);
    if (ec) return std::unexpected(ec.message());
    if (!ancestors.insert(here).second) return {};
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(ec.message());
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        if (skipped_name(name_text(p))) continue;
        std::error_code kind;
        if (fs::is_directory(p, kind)) {
            if (auto copied = copy_tree(p, destination / p.filename(), ancestors); !copied) return copied;
            continue;
        }
        fs::copy_file(p, destination / p.filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(ec.message());
    }
    if (ec) return std::unexpected(ec.message());
    ancestors.erase(here);
    return {};
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::set<fs::path> ancestors;
    return copy_tree(source, destination, ancestors);
}

// The installed name of a skill folder: the folder's own name, or the sanitised skill id when the
// path ends in a separator, "." or "..", whose names would make the target the skills folder
// itself or its parent, which an overwrite removes.
std::string folder_skill_name(const fs::path& skill_path, std::string_view skill_id) {
    const fs::path name = skill_path.lexically_normal().filename();
    if (name.empty() || name == "." || name == "..") return sanitize_skill_name(skill_id);
    return name_text(name);
}

bool strictly_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return i != inner.end();
}

std::expected<std::string, std::string> install(const SkillLocation& skill, const fs::path& target_dir,
                                                bool overwrite) {
    const fs::path target = target_dir / skill.name;
    std::error_code ec;
    const bool exists = fs::exists(target, ec);
    if (exists && !overwrite) return std::unexpected("Skill already exists: " + skill.name);
    // A source that is the target, holds it or lies inside it: the overwrite would remove the source
    // with the target, and a copy into the source would nest itself down to the longest path.
    const fs::path source = fs::weakly_canonical(skill.source, ec);
    const fs::path placed = ec ? fs::path() : fs::weakly_canonical(target, ec);
    if (!ec && (placed == source || strictly_inside(placed, source) || strictly_inside(source, placed)))
        return std::unexpected("Skill path and target overlap: " + path_text(target));
    if (exists) {
        fs::remove_all(target, ec);
        if (ec) return std::unexpected(ec.message());
    }
    if (auto copied = copy_dir_recursive(skill.source, target); !copied) return std::unexpected(copied.error());
    return path_text(target);
}

std::expected<void, std::string> make_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// Unpacks into a fresh `dir`, then locates and installs the skill. `dir` is removed afterwards,
// whatever the outcome.
asio::awaitable<Outcome> unpack_and_install(std::string bytes, fs::path dir, std::string skill_id, fs::path target_dir,
                                            bool overwrite, bool log_steps, SkillImportLimits limits) {
    auto work = [bytes = std::move(bytes), dir, skill_id = std::move(skill_id), target_dir = std::move(target_dir),
                 overwrite, log_steps, limits]() -> Outcome {
        if (auto made = make_dir(dir); !made) return std::unexpected(made.error());
        if (auto unpacked = unpack_zip(bytes, dir, limits); !unpacked) return std::unexpected(unpacked.error());
        if (log_steps) CORVO_LOG_INFO("[SkillImportHandler] Extraction complete, finding SKILL.md...");
        auto skill = locate(dir, skill_id);
        if (!skill) return std::unexpected(skill.error());
        return install(*skill, target_dir, overwrite);
    };
    auto outcome = co_await on_pool(std::move(work));
    co_await remove_quietly(std::move(dir));
    co_return outcome;
}

asio::awaitable<Outcome> extract_skill_zip(ExtractSkillZipRequest request) {
    const auto limits = SkillImportLimits::from_settings();
    auto body = co_await download(request.download_url,
                                  {"[SkillImportHandler] Downloading skill from: ", "[SkillImportHandler] Downloaded "},
                                  limits);
    if (!body) co_return std::unexpected(body.error());
    auto dir = system_temp_dir() / ("skill-extract-" + base::uuid_v4());
    auto installed = co_await unpack_and_install(std::move(*body), std::move(dir), request.skill_id,
                                                 fs::path(request.target_dir), request.overwrite, true, limits);
    if (installed) CORVO_LOG_INFO("[SkillImportHandler] Skill installed to: {}", *installed);
    co_return installed;
}

asio::awaitable<Outcome> install_collection_skill(InstallCollectionSkillRequest request) {
    const fs::path skill_path(request.skill_path);
    auto exists_job = [skill_path]() -> std::expected<bool, std::string> {
        std::error_code ec;
        return fs::exists(skill_path, ec);
    };
    auto exists = co_await on_pool(std::move(exists_job));
    if (!exists) co_return std::unexpected(exists.error());
    if (!*exists) co_return std::unexpected("Skill path does not exist: " + request.skill_path);

    if (request.skill_type == "zip") {
        auto read_job = [skill_path]() -> std::expected<std::string, std::string> {
            // Read only as a regular file: a FIFO held the pool thread and the request for good, a
            // device such as /dev/zero was read without end.
            auto opened = base::open_regular_file(skill_path.string(), O_RDONLY);
            if (!opened) return std::unexpected(opened.error().text());
            std::string bytes;
            char buffer[1 << 16];
            for (;;) {
                const ssize_t n = ::read(opened->fd(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected(errno_text(errno));
                if (n == 0) break;
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            return bytes;
        };
        auto bytes = co_await on_pool(std::move(read_job));
        if (!bytes) co_return std::unexpected(bytes.error());
        const fs::path parent = skill_path.has_parent_path() ? skill_path.parent_path() : fs::path("/tmp");
        co_return co_await unpack_and_install(std::move(*bytes), parent / ("skill-extract-" + base::uuid_v4()),
                                              request.skill_id, fs::path(request.target_dir), request.overwrite, false,
                                              SkillImportLimits::from_settings());
    }

    SkillLocation skill{skill_path, folder_skill_name(skill_path, request.skill_id)};
    fs::path target_dir(request.target_dir);
    const bool overwrite = request.overwrite;
    auto install_job = [skill = std::move(skill), target_dir = std::move(target_dir), overwrite]() -> Outcome {
        return install(skill, target_dir, overwrite);
    };
    co_return co_await on_pool(std::move(install_job));
}

// ---- collections ----

using Collection = std::expected<std::vector<CollectionSkillEntry>, std::string>;

bool holds_skill_md(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p / "SKILL.md", ec));
}

bool is_zip_file(const fs::path& p) { return p.extension() == ".zip"; }

// The entries of `dir` that are not skipped names, in listing order.
std::expected<std::vector<fs::path>, std::string> listed(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec))
        if (!skipped_name(name_text(it->path()))) out.push_back(it->path());
    if (ec) return std::unexpected(ec.message());
    return out;
}

Collection scan_collection(const fs::path& folder) {
    auto top = listed(folder);
    if (!top) return std::unexpected(top.error());
    bool marked = false;
    std::vector<fs::path> others;
    for (const auto& p : *top) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            if (holds_skill_md(p))
                marked = true;
            else
                others.push_back(p);
        } else if (is_zip_file(p)) {
            marked = true;
        }
    }
    fs::path root = folder;
    if (!marked && others.size() == 1) {
        root = others.front();
        CORVO_LOG_INFO("[SkillImportHandler] Collection has wrapper directory, descending into: {}", path_text(root));
    }
    auto entries = root == folder ? std::move(top) : listed(root);
    if (!entries) return std::unexpected(entries.error());
    std::vector<CollectionSkillEntry> skills;
    for (const auto& p : *entries) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            if (holds_skill_md(p)) skills.push_back({name_text(p), "folder", path_text(p)});
        } else if (is_zip_file(p)) {
            skills.push_back({json::utf8_lossy(p.stem().native()), "zip", path_text(p)});
        }
    }
    return skills;
}

asio::awaitable<std::expected<std::pair<std::string, std::vector<CollectionSkillEntry>>, std::string>>
extract_collection(ExtractCollectionZipRequest request) {
    const auto limits = SkillImportLimits::from_settings();
    auto body = co_await download(request.download_url,
                                  {"[SkillImportHandler] Downloading collection from: ",
                                   "[SkillImportHandler] Downloaded collection "},
                                  limits);
    if (!body) co_return std::unexpected(body.error());
    const fs::path folder = system_temp_dir() / ("skill-collection-" + base::uuid_v4());
    auto work = [bytes = std::move(*body), folder, limits]() -> Collection {
        if (auto made = make_dir(folder); !made) return std::unexpected(made.error());
        if (auto unpacked = unpack_zip(bytes, folder, limits); !unpacked) return std::unexpected(unpacked.error());
        CORVO_LOG_INFO("[SkillImportHandler] Collection extraction complete, scanning skills...");
        return scan_collection(folder);
    };
    auto skills = co_await on_pool(std::move(work));
    if (!skills) {
        // Its path is never reported, so nothing else would remove it.
        co_await remove_quietly(folder);
        co_return std::unexpected(skills.error());
    }
    CORVO_LOG_INFO("[SkillImportHandler] Found {} skills in collection", skills->size());
    co_return std::pair{path_text(folder), std::move(*skills)};
}

// ---- cleanup ----

asio::awaitable<void> cleanup_temp_dir(CleanupTempDirRequest request) {
    auto job = [dir = fs::path(request.temp_dir)]() -> std::expected<void, std::string> {
        std::error_code ec;
        if (!fs::exists(dir, ec)) return {};
        const fs::path resolved = fs::canonical(dir, ec);
        if (ec) return {};
        const fs::path temp = fs::canonical(system_temp_dir(), ec);
        if (ec) return {};
        if (strictly_inside(resolved, temp)) fs::remove_all(resolved, ec);
        return {};
    };
    (void)co_await on_pool(std::move(job));
}

// ---- replies ----

ExtractSkillZipResponse skill_reply(Outcome outcome) {
    if (outcome) return {true, std::move(*outcome), std::nullopt};
    return {false, std::nullopt, std::move(outcome.error())};
}

template <class T>
std::optional<T> decoded(const Request& request, ErrorResponse& error) {
    auto r = json::from_value<T>(request.data);
    if (r) return std::move(*r);
    error = new_status(1010001, "Invalid params: " + r.error().message);
    return std::nullopt;
}

template <class Reply>
asio::awaitable<void> reply(BaseHandler& base, Reply data) {
    (void)co_await base.send_success(std::move(data));
}

}  // namespace

asio::awaitable<void> SkillImportHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                     std::shared_ptr<const chat::AgentContext>,
                                                     base::CancellationToken) {
    const std::string& method = request.method;
    ErrorResponse error;
    if (method == "extract_skill_zip") {
        if (auto r = decoded<ExtractSkillZipRequest>(request, error))
            co_await reply(*base, skill_reply(co_await extract_skill_zip(*r)));
        else
            (void)co_await base->send_error(std::move(error));
    } else if (method == "extract_collection_zip") {
        if (auto r = decoded<ExtractCollectionZipRequest>(request, error)) {
            auto collection = co_await extract_collection(*r);
            ExtractCollectionZipResponse data;
            if (collection) {
                data.success = true;
                data.temp_dir = std::move(collection->first);
                data.skills = std::move(collection->second);
            } else {
                data.error = std::move(collection.error());
            }
            co_await reply(*base, std::move(data));
        } else {
            (void)co_await base->send_error(std::move(error));
        }
    } else if (method == "install_collection_skill") {
        if (auto r = decoded<InstallCollectionSkillRequest>(request, error))
            co_await reply(*base, skill_reply(co_await install_collection_skill(*r)));
        else
            (void)co_await base->send_error(std::move(error));
    } else if (method == "cleanup_temp_dir") {
        if (auto r = decoded<CleanupTempDirRequest>(request, error)) {
            co_await cleanup_temp_dir(*r);
            ExtractSkillZipResponse done{true, std::nullopt, std::nullopt};
            co_await reply(*base, std::move(done));
        } else {
            (void)co_await base->send_error(std::move(error));
        }
    } else {
        (void)co_await base->send_error(new_status(1010003, "unknown method: " + method));
    }
}

}  // namespace corvo::handler
