/*
 * Reads files as text, combining what the IDE reports about a file with the bytes on the local
 * disk. Disk reads are bounded in size and go through base::run_blocking, then text_of_read turns
 * the bytes or the failure into decoded text or an IdeCommandError. read_files_as_strings groups
 * many files into jobs that run side by side and returns the results in input order.
 * read_file_text and invoke_read_file_command ask the IDE first and go to the disk only when its
 * reply calls for it.
 */
#include "domain/ide_command/file_read.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/parallel.hpp"
#include "corvo/base/regular_file.hpp"
#include "corvo/base/runtime.hpp"
#include "zuka/ipc/host_net.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace corvo::ide_command {

namespace {

constexpr std::string_view read_error_prefix = "[read_file_as_string] read file error: ";

// A missing file is kept apart from other failures because text_of_read maps it to
// PathNotFoundError and drops the text; the text of the others reaches the caller behind
// read_error_prefix.
struct ReadFailure {
    bool missing = false;
    std::string text;
};

std::string os_error_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

// Only a regular file within the bound is read: a FIFO or a device cannot hold a pool thread.
std::expected<std::string, ReadFailure> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
    auto opened = base::open_regular_file(path, O_RDONLY);
    if (!opened) {
        const int error = opened.error().error;
        // An error number of 0 means the open was refused without a system error, so the opener's
        // own text is used.
        return std::unexpected(ReadFailure{error == ENOENT, error != 0 ? os_error_text(error) : opened.error().text()});
    }
    const auto& file = *opened;
    auto too_large = [&] {
        return ReadFailure{false, "the file is larger than " + std::to_string(max_bytes) + " bytes"};
    };
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (file.size() > max_bytes) return std::unexpected(too_large());
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(file.size()));
    std::size_t have = 0;
    // Throughout the loop, have <= bytes.size() <= max_bytes. The loop ends at end of file, not at
    // the measured size, so a file that grew or shrank meanwhile is read as it is now. With a
    // bound of 100000 and a file of 40000 bytes, the buffer fills, grows to 100000, the next read
    // returns 0, and the final resize cuts it back to 40000.
    for (;;) {
        if (have == bytes.size()) {
            // the file may have grown since it was measured
            if (bytes.size() >= max_bytes) {
                // The buffer is full at the bound, so one more byte decides: end of file means the
                // file fits exactly, and a byte means it is too large.
                char probe;
                ssize_t n = ::read(file.fd(), &probe, 1);
                if (n > 0) return std::unexpected(too_large());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected(ReadFailure{false, os_error_text(errno)});
                break;
            }
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, bytes.size() + 65536)));
        }
        ssize_t n = ::read(file.fd(), bytes.data() + have, bytes.size() - have);
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ReadFailure{false, os_error_text(errno)});
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

IdeCommandError unknown_read_error(std::string text) {
    IdeCommandError e = IdeCommandError::of(IdeCommandError::Kind::Unknown);
    e.code = -1;
    e.message = std::string(read_error_prefix) + text;
    return e;
}

}  // namespace

namespace {

// Looked up on each call. The default applies when the variable yields no number.
std::uint64_t read_file_max_bytes() {
    return base::env_u64(base::read_env(base::env::read_file_max_bytes).value).value_or(default_read_file_max_bytes);
}

using ReadBytes = std::expected<std::string, ReadFailure>;

// A read's outcome as read_file_as_string gives it; none when the read itself failed to run. With
// `undecodable`, whether the text is the lossy reading of bytes that did not decode.
std::expected<std::string, IdeCommandError> text_of_read(std::optional<ReadBytes> bytes, std::string_view encoding,
                                                         bool* undecodable = nullptr) {
    // There are three outcomes to tell apart: an empty optional means the read never gave a
    // result, an error inside it means the file could not be read, and otherwise the bytes are
    // decoded. The undecodable flag is written only in the last case, so callers initialise it
    // themselves.
    if (!bytes) return std::unexpected(unknown_read_error("background task failed"));
    if (!*bytes) {
        if ((*bytes).error().missing) return std::unexpected(IdeCommandError::of(IdeCommandError::Kind::PathNotFoundError));
        return std::unexpected(unknown_read_error(std::move((*bytes).error().text)));
    }
    bool lossy = false;
    std::string text = decode_file_bytes(encoding, **bytes, lossy);
    if (undecodable) *undecodable = lossy;
    return text;
}

// The flag pointer may be null; otherwise its target must stay alive until the coroutine finishes,
// since it is written after the blocking read.
boost::asio::awaitable<std::expected<std::string, IdeCommandError>> read_local_text(std::string path,
                                                                                    std::string encoding,
                                                                                    bool* undecodable) {
    const std::uint64_t max_bytes = read_file_max_bytes();
    // The job owns its copy of the path, so it does not depend on this coroutine's frame while it
    // runs.
    auto read = [path = std::move(path), max_bytes] { return read_regular_file(path, max_bytes); };
    std::optional<ReadBytes> bytes;
    try {
        bytes = co_await base::run_blocking(std::move(read));
    } catch (const std::bad_alloc&) {
        // Running out of memory is not turned into a file error; it travels on as an exception,
        // here and in the batch read.
        throw;
    } catch (...) {
        co_return std::unexpected(unknown_read_error("background task failed"));
    }
    co_return text_of_read(std::move(bytes), encoding, undecodable);
}

// The files one blocking job reads, one after another.
constexpr std::size_t files_per_job = 16;

// The bytes of `files[first, last)`, each read as its own read would be: a read that throws
// anything but bad_alloc fails alone.
boost::asio::awaitable<std::vector<std::optional<ReadBytes>>> read_in_one_job(
    std::shared_ptr<const std::vector<LocalFile>> files, std::size_t first, std::size_t last, std::uint64_t max_bytes) {
    // The shared pointer is captured so that the list of files outlives the job. The job only
    // reads the list, so several jobs can share it without a lock.
    auto read = [files, first, last, max_bytes] {
        std::vector<std::optional<ReadBytes>> out(last - first);
        for (std::size_t i = first; i < last; ++i) {
            try {
                out[i - first] = read_regular_file((*files)[i].path, max_bytes);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (...) {
                // left empty: that file's read failed to run
            }
        }
        return out;
    };
    std::optional<std::vector<std::optional<ReadBytes>>> bytes;
    try {
        bytes = co_await base::run_blocking(std::move(read));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // the job failed to run: so did each of its reads
    }
    // Puts one empty result per file in place of the lost job. read_files_as_strings works out
    // file numbers from the positions, so a job must return exactly last - first entries.
    if (!bytes) bytes.emplace(last - first);
    co_return std::move(*bytes);
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, IdeCommandError>> read_file_as_string(std::string path,
                                                                                         std::string encoding) {
    co_return co_await read_local_text(std::move(path), std::move(encoding), nullptr);
}

boost::asio::awaitable<std::vector<std::expected<std::string, IdeCommandError>>> read_files_as_strings(
    std::vector<LocalFile> local) {
    namespace asio = boost::asio;
    // Read once, so the whole batch is held to the same bound.
    const std::uint64_t max_bytes = read_file_max_bytes();
    const auto files = std::make_shared<const std::vector<LocalFile>>(std::move(local));
    // The job coroutines and the wait for them share this strand, so their handlers do not run at
    // the same time; the file reads themselves are handed to run_blocking.
    auto strand = base::group_strand(co_await asio::this_coro::executor);
    using Op = decltype(asio::co_spawn(strand, read_in_one_job(files, 0, 0, max_bytes), asio::deferred));
    std::vector<Op> ops;
    // Rounds up: 40 files make (40 + 15) / 16 = 3 jobs, covering 0 to 15, 16 to 31 and 32 to 39.
    ops.reserve((files->size() + files_per_job - 1) / files_per_job);
    for (std::size_t first = 0; first < files->size(); first += files_per_job) {
        const std::size_t last = std::min(files->size(), first + files_per_job);
        // With asio::deferred the coroutine is only packaged here; it starts when the group is
        // waited on.
        ops.push_back(asio::co_spawn(strand, read_in_one_job(files, first, last, max_bytes), asio::deferred));
    }
    std::vector<std::expected<std::string, IdeCommandError>> out;
    out.reserve(files->size());
    // No files means no jobs, and the empty result is returned before a group without operations
    // is built.
    if (ops.empty()) co_return out;
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, jobs] =
        co_await base::await_on(strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
    (void)order;
    // Errors and results are indexed by launch order, whatever order the jobs finished in, so
    // walking them in turn restores the input order. Entry k of job j is file j * 16 + k: job 1,
    // entry 3 is file 19.
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        // An exception that leaves a job, such as bad_alloc, fails the whole batch, but only after
        // the other jobs have finished.
        if (errors[j]) std::rethrow_exception(errors[j]);
        for (std::size_t k = 0; k < jobs[j].size(); ++k)
            out.push_back(text_of_read(std::move(jobs[j][k]), (*files)[j * files_per_job + k].encoding));
    }
    co_return out;
}

std::string decode_file_bytes(std::string_view encoding, std::string_view bytes) {
    bool lossy = false;
    return decode_file_bytes(encoding, bytes, lossy);
}

// The flag is set on both paths. When the labelled decoding had to replace something, its text is
// discarded and the original bytes are read again as UTF-8, so the result may differ from what the
// label alone would give.
std::string decode_file_bytes(std::string_view encoding, std::string_view bytes, bool& lossy) {
    auto decoded = zuka::net::decode_labelled(encoding, bytes);
    lossy = decoded.replaced;
    if (!decoded.replaced) return std::move(decoded.text);
    CORVO_LOG_WARN("[read_file_as_string] decode {} failed, falling back to lossy UTF-8", encoding);
    return json::utf8_lossy(bytes);
}

// Only the first workspace folder is used: "src/a.cpp" with the folder "/work/app" becomes
// "/work/app/src/a.cpp". An absolute path, or a context without folders, leaves the path as it is.
// The parts are joined without being normalised or checked for existence.
std::string local_path_of(const chat::AgentContext& context, std::string_view path) {
    std::filesystem::path p(path);
    if (p.is_absolute() || !context.workspace_folders || context.workspace_folders->empty()) return std::string(path);
    return (std::filesystem::path(context.workspace_folders->front()) / p).string();
}

namespace {

boost::asio::awaitable<std::expected<ToolCommandResponse<ViewFileResult>, IdeCommandError>> send_read_file(
    chat::AgentContext context, std::string file_path) {
    // named, not temporaries in the await: g++ 12 may destroy those twice
    std::string command(cmd_read_file);
    boost::json::value args = json::encode(ViewFileParam{std::move(file_path)});
    co_return co_await invoke_tool_command<ViewFileResult>(std::move(context), std::move(command), std::move(args));
}

}  // namespace

// Picks the content by what the IDE replies. Plain text, or an editor buffer without unsaved
// changes, is used directly. A file that is not from the editor is read from disk. A buffer with
// unsaved changes supplies the content, with the disk text beside it when the two differ. The
// IDE's code and message are carried over in each successful case.
boost::asio::awaitable<std::expected<ToolCommandResponse<ReadFileTextResult>, IdeCommandError>> read_file_text(
    chat::AgentContext context, std::string file_path) {
    // Must come first, because the next line moves both the context and the path away.
    std::string local = local_path_of(context, file_path);
    auto reply = co_await send_read_file(std::move(context), std::move(file_path));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    ToolCommandResponse<ReadFileTextResult> out{reply->code, std::move(reply->error_message), {}};
    if (auto* text = std::get_if<std::string>(&reply->data.form)) {
        out.data.content = std::move(*text);
        co_return out;
    }
    auto& detailed = std::get<ViewFileV2Result>(reply->data.form);
    if (detailed.from_editor && !detailed.dirty) {
        out.data.content = std::move(detailed.content);
        co_return out;
    }
    std::string encoding = std::move(detailed.encoding);
    bool undecodable = false;
    auto disk = co_await read_local_text(std::move(local), encoding, &undecodable);
    if (!detailed.from_editor) {
        // Here the disk is the only source of content, so a missing file is an error like any
        // other.
        if (!disk) co_return std::unexpected(std::move(disk.error()));
        out.data.content = std::move(*disk);
        if (undecodable) out.data.undecodable_encoding = std::move(encoding);
        co_return out;
    }
    // unsaved changes: a file never saved has only the editor's text
    if (!disk && disk.error().kind != IdeCommandError::Kind::PathNotFoundError)
        co_return std::unexpected(std::move(disk.error()));
    out.data.content = std::move(detailed.content);
    // Compares with out.data.content because detailed.content has just been moved from. When the
    // file is missing or its text equals the buffer, disk_content stays unset.
    if (disk && *disk != out.data.content) out.data.disk_content = std::move(*disk);
    co_return out;
}

// The simpler variant of read_file_text: editor text is returned even with unsaved changes and
// without looking at the disk, and a lossy decoding is not reported to the caller.
boost::asio::awaitable<std::expected<ToolCommandResponse<std::string>, IdeCommandError>> invoke_read_file_command(
    chat::AgentContext context, std::string file_path) {
    std::string local = local_path_of(context, file_path);
    auto reply = co_await send_read_file(std::move(context), std::move(file_path));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    ToolCommandResponse<std::string> out{reply->code, std::move(reply->error_message), {}};
    if (auto* text = std::get_if<std::string>(&reply->data.form)) {
        out.data = std::move(*text);
        co_return out;
    }
    auto& detailed = std::get<ViewFileV2Result>(reply->data.form);
    if (detailed.from_editor) {
        out.data = std::move(detailed.content);
        co_return out;
    }
    std::string encoding = std::move(detailed.encoding);
    // Reached only when the text is not from the editor; the encoding named in the IDE's reply
    // decides how the bytes are decoded.
    auto read = co_await read_file_as_string(std::move(local), std::move(encoding));
    if (!read) co_return std::unexpected(std::move(read.error()));
    out.data = std::move(*read);
    co_return out;
}

}  // namespace corvo::ide_command
