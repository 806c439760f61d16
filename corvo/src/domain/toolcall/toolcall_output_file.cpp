/*
 * Writes tool output above a size limit to a new file and returns a record with its path, size,
 * line count and preview; a separate pass purges old files from the same folder. Saving reaches
 * the folder through descriptors opened one level at a time, so the checks and the file creation
 * concern the same opened folder. The file work runs inside run_blocking, and save errors come
 * back as values that the coroutine turns into a log line and an empty result.
 */
#include "domain/toolcall/toolcall_output_file.hpp"

#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvo::toolcall {

namespace fs = std::filesystem;

namespace {

// An open folder descriptor, closed when dropped.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so a descriptor has one owner and is closed once.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor and leave the object empty.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // 0 is a valid descriptor, so the test is for a negative value and not for zero.
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

std::string errno_text(int err) { return std::strerror(err); }

// Opens (creating it 0700 when missing) the folder `name` under `parent`, refusing a symbolic link,
// anything but a folder, and a folder another user owns; `private_mode` makes it 0700.
std::expected<Fd, std::string> open_owned_folder(int parent, const std::string& name, bool private_mode,
                                                 const std::string& shown) {
    // EEXIST is the normal case after the first save; the checks below then decide whether the
    // existing folder is acceptable.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(shown + ": " + errno_text(errno));
    // The name is resolved relative to the parent's descriptor, and O_NOFOLLOW makes a link under
    // that name fail. The tests after this use the descriptor, so they still describe the opened
    // folder if the path is renamed meanwhile.
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(shown + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(shown + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(shown + ": not a folder");
    if (st.st_uid != ::geteuid()) return std::unexpected(shown + ": owned by another user");
    // The mask 07777 also covers the set-id and sticky bits: a folder at 0755 or 01700 is reset,
    // one at exactly 0700 needs no call.
    if (private_mode && (st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(shown + ": " + errno_text(errno));
    return fd;
}

// The output folder, opened for creating files in it.
std::expected<Fd, std::string> open_output_folder() {
    fs::path dir = toolcall_output_dir();
    // Two steps up from the output folder give the temporary folder: /tmp/vemo/toolcall-output
    // gives /tmp. It is opened without the ownership test, since a system temporary folder
    // commonly belongs to root.
    fs::path base = dir.parent_path().parent_path();
    Fd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(base.string() + ": " + errno_text(errno));
    // This level must belong to the user but keeps its mode; the inner folder is the one forced to
    // 0700.
    auto vemo = open_owned_folder(root.get(), "vemo", false, dir.parent_path().string());
    if (!vemo) return std::unexpected(std::move(vemo.error()));
    return open_owned_folder(vemo->get(), "toolcall-output", true, dir.string());
}

std::expected<void, std::string> write_new_file(int folder, const std::string& name, const std::string& content) {
    // O_EXCL makes the call fail when the name already exists, so an existing file is not
    // overwritten.
    Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno_text(errno));
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so each pass resumes at `done`; a call interrupted
    // by a signal is repeated from the same position.
    while (done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// With both errors unset the save succeeded. A folder error means no write was tried and the path
// is empty; a write error can come with a path already filled in, so test the errors before using
// it.
struct SaveOutcome {
    std::optional<std::string> folder_error;
    std::optional<std::string> write_error;
    std::string path;
};

SaveOutcome save_file(const std::string& content) {
    SaveOutcome out;
    auto folder = open_output_folder();
    if (!folder) {
        out.folder_error = std::move(folder.error());
        return out;
    }
    std::string name = base::uuid_v4() + ".txt";
    // This path is for reporting; the write itself uses the folder descriptor and the bare name.
    out.path = (toolcall_output_dir() / name).string();
    if (auto written = write_new_file(folder->get(), name, content); !written) out.write_error = written.error();
    return out;
}

// Whether the folder is now free of kept entries.
bool clean_folder(const fs::path& folder, fs::file_time_type now, std::chrono::nanoseconds max_age,
                  CleanupCounts& counts, bool top) {
    // The walk is depth first: a sub-folder is cleaned before its parent decides whether to remove
    // it. An unreadable folder returns false, which makes the parent keep it.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        CORVO_LOG_INFO("[ToolcallOutputFile] Dir not readable, skipping cleanup: {} {}", folder.string(), ec.message());
        return false;
    }
    (void)top;
    // Whatever stays clears this flag, so a sub-folder that had no entries to begin with is also
    // reported as empty and removed, whatever its age.
    bool empty = true;
    for (fs::directory_iterator end; it != end;) {
        const fs::path path = it->path();
        std::error_code sec;
        // The status is that of the entry itself, not of a link's target, so a link to a folder is
        // not entered; it counts as neither folder nor regular file and stays.
        auto status = fs::symlink_status(path, sec);
        if (sec) {
            empty = false;
        } else if (fs::is_directory(status)) {
            if (clean_folder(path, now, max_age, counts, false)) {
                std::error_code rec;
                // A folder is deleted here only if it is really empty, so a file added after the
                // scan keeps it in place.
                fs::remove(path, rec);
            } else {
                empty = false;
            }
        } else if (!fs::is_regular_file(status)) {
            empty = false;
        } else {
            std::error_code tec;
            auto modified = fs::last_write_time(path, tec);
            // A file with an unreadable or future time is kept, but enters neither counter.
            if (tec || modified > now) {
                empty = false;
            } else if (now - modified > max_age) {
                std::error_code rec;
                fs::remove(path, rec);
                if (rec) {
                    CORVO_LOG_WARN("[ToolcallOutputFile] Failed to remove expired file {}: {}", path.string(),
                                   rec.message());
                    empty = false;
                } else {
                    ++counts.removed;
                }
            } else {
                ++counts.retained;
                empty = false;
            }
        }
        // The error-code form does not throw. After a failure entries may remain unseen, so the
        // folder must not be reported as empty.
        it.increment(ec);
        if (ec) {
            empty = false;
            break;
        }
    }
    return empty;
}

}  // namespace

fs::path toolcall_output_dir() {
    fs::path tmp;
    // An empty TMPDIR counts as unset; used as it is, it would give the relative path
    // vemo/toolcall-output.
    if (auto v = base::read_env_bytes(base::env::tmpdir); v && !v->empty()) {
        tmp = *v;
    } else {
        std::error_code ec;
        tmp = fs::temp_directory_path(ec);
        if (ec || tmp.empty()) tmp = "/tmp";
    }
    return tmp / "vemo" / "toolcall-output";
}

std::string size_display_of(std::uint64_t bytes) {
    // 1536 bytes give "1.5 KB" and 1048576 give "1.0 MB"; 1048575 is still below the switch and
    // rounds to "1024.0 KB".
    if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
    return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

std::string persisted_output_text(const LargeToolcallResultFile& file) {
    return "<persisted-output>\nOutput too large (" + file.size_display + ", " + std::to_string(file.line_count) +
           " lines). Full output saved to: " + file.file_path + "\n\nPreview (first 2.0 KB):\n" + file.preview +
           "\n...\n</persisted-output>";
}

boost::asio::awaitable<std::optional<LargeToolcallResultFile>> save_large_toolcall_result(
    std::optional<std::uint64_t> threshold, std::string tool, std::string content,
    std::optional<telemetry::DrelmEventContext> ctx) {
    const std::uint64_t limit = threshold.value_or(default_save_threshold);
    const std::uint64_t len = content.size();
    CORVO_LOG_INFO("[ToolcallOutputFile] save_large_toolcall_result: tool={}, content_len={}, threshold={}", tool, len,
                   limit);
    // With a threshold of 0, any non-empty content is saved.
    if (len <= limit) co_return std::nullopt;
    // Created before the write, but passed on only after a successful save.
    telemetry::DrelmEvent event;

    // The lambda holds a reference into this coroutine's frame, which lives across the await; the
    // content must not be moved or changed before the job ends.
    auto job = [&content] { return save_file(content); };
    std::optional<SaveOutcome> saved;
    try {
        saved = co_await base::run_blocking(std::move(job));
    } catch (const std::exception&) {
        // An exception from the job leaves no outcome, which is logged apart from the folder and
        // write errors that save_file returns.
        saved.reset();
    }
    if (!saved) {
        CORVO_LOG_ERROR("[ToolcallOutputFile] Failed to create toolcall output dir: background task failed");
        co_return std::nullopt;
    }
    if (saved->folder_error) {
        CORVO_LOG_ERROR("[ToolcallOutputFile] Failed to create toolcall output dir: {}", *saved->folder_error);
        co_return std::nullopt;
    }
    if (saved->write_error) {
        CORVO_LOG_ERROR("[ToolcallOutputFile] Failed to write toolcall result to file: {}", *saved->write_error);
        co_return std::nullopt;
    }

    LargeToolcallResultFile file;
    // Newlines plus one: "a\nb" counts as 2 lines, and so does "a\n".
    file.line_count = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
    file.size_display = size_display_of(len);
    file.file_path = json::utf8_lossy(saved->path);
    CORVO_LOG_INFO(
        "[ToolcallOutputFile] Large toolcall result saved: tool={}, content_len={}, threshold={}, path={} ({}, {} "
        "lines)",
        tool, len, limit, file.file_path, file.size_display, file.line_count);

    boost::json::object payload{{"tool_type", tool}};
    boost::json::object metrics{{"stdout_size_bytes", len}};
    if (ctx)
        telemetry::end_drelm_event_with_metrics(std::move(event), *ctx, telemetry::DrelmName::toolcall_result_file_spill,
                                                payload, metrics);
    else
        telemetry::end_drelm_event_without_context(std::move(event), telemetry::DrelmName::toolcall_result_file_spill,
                                                   payload, metrics);

    // The test is on bytes and the cut on characters: 2048 characters may be more than 2048 bytes.
    if (len > preview_chars) {
        // Each pass takes one byte and then the continuation bytes (10xxxxxx) after it, so the cut
        // does not split a UTF-8 character. 3000 bytes of three-byte characters are 1000
        // characters, so the loop reaches the end and the preview is the whole text.
        std::size_t end = 0, chars = 0;
        while (end < content.size() && chars < preview_chars) {
            ++end;
            while (end < content.size() && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) ++end;
            ++chars;
        }
        file.preview = content.substr(0, end);
    } else {
        // Moving is possible because this is the last use of the content; the line count is
        // already taken.
        file.preview = std::move(content);
    }
    co_return file;
}

CleanupCounts cleanup_output_folder(const fs::path& folder, fs::file_time_type now, std::chrono::nanoseconds max_age) {
    CleanupCounts counts;
    // The walk's answer is dropped: only a parent's loop removes a folder, so the starting folder
    // stays even when it ends up empty.
    clean_folder(folder, now, max_age, counts, true);
    return counts;
}

boost::asio::awaitable<void> cleanup_toolcall_output_files() {
    auto job = [] {
        fs::path dir = toolcall_output_dir();
        std::error_code ec;
        auto status = fs::symlink_status(dir, ec);
        CleanupCounts counts;
        struct stat st {};
        if (!ec && fs::is_symlink(status)) {
            CORVO_LOG_INFO("[ToolcallOutputFile] Dir not readable, skipping cleanup: {} is a symbolic link",
                           dir.string());
        } else if (!ec && ::lstat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
            CORVO_LOG_INFO("[ToolcallOutputFile] Dir not readable, skipping cleanup: {} is owned by another user",
                           dir.string());
        } else {
            // A missing folder also arrives here; the walk cannot open it, logs that, and both
            // counts stay 0.
            counts = cleanup_output_folder(dir, fs::file_time_type::clock::now(), output_max_age);
        }
        CORVO_LOG_INFO("[ToolcallOutputFile] Toolcall output cleanup done: removed={}, retained={}", counts.removed,
                       counts.retained);
        return 0;
    };
    try {
        co_await base::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        // A failed clean-up is logged and not passed on to the awaiting caller.
        CORVO_LOG_ERROR("[ToolcallOutputFile] Toolcall output cleanup failed: {}", e.what());
    }
}

}  // namespace corvo::toolcall
