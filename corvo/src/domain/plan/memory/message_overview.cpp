/*
 * Summarises a chat session's newest messages through an agent server workflow and stores the
 * answer as one JSON line in that day's session file. run_message_overview drives it: it reads the
 * latest overviews, sends them with the history ids, repairs and parses the answer, stamps it, and
 * hands the line to append_overview_line. Lines stored by earlier runs are thus input for later
 * ones. Disk work goes to the blocking pool, and the session's lock is taken inside those jobs,
 * not across the workflow call.
 */
#include "domain/plan/memory/message_overview.hpp"

#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/context_enricher/memory_files.hpp"
#include "domain/plan/memory/long_memory_workflow.hpp"
#include "domain/plan/memory/memory_store.hpp"
#include "infrastructure/json_repair/json_repair.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace corvo::plan::memory {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the texts; an empty list becomes [] and not null.
bj::array text_array(const std::vector<std::string>& texts) {
    bj::array out;
    out.reserve(texts.size());
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

// The separator goes before each line but the first, so {"a", "b"} gives "a\nb" with no newline at
// the end, and no lines give an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The newest overview lines of the session joined with "\n"; empty when the project has no memory
// folder yet. Blocking.
std::string latest_summaries(const fs::path& folder, const std::string& chat_session_id) {
    std::error_code ec;
    // With the error code passed in, a failed check returns false instead of throwing, so it
    // counts as a missing folder too.
    if (!fs::exists(folder, ec)) return {};
    return joined(read_latest_message_overview(chat_session_id, folder.string(),
                                               session_memory_file_name(chat_session_id)));
}

// A write may take only part of the bytes: if 6 of 10 go out, the last 4 are left for the next
// turn. EINTR means nothing was written yet, so the same bytes are tried again. After any other
// error, bytes from earlier turns stay in the file.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error text is copied here because the caller's close may change errno.
            return std::unexpected(std::string(std::strerror(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// The key goes out exactly as spelled here, and topic_render_variables sends the same one; the two
// belong together.
std::string summary_render_variables(const std::string& latest_summaries) {
    return json::to_text(bj::object{{"lastest_message_summaries", latest_summaries}});
}

std::string summary_extra_context(const std::vector<std::string>& history_ids, const std::string& conversation_id,
                                  const std::string& message_id) {
    bj::object out;
    out["history_id_list"] = text_array(history_ids);
    out["conversation_id"] = conversation_id;
    out["session_id"] = message_id;
    return json::to_text(out);
}

// Changes the value in place. An answer that is, say, an array gets no stamp, yet
// run_message_overview still appends it.
void stamp_overview(bj::value& answer, const std::string& summary_time, const std::string& message_id) {
    auto* object = answer.if_object();
    if (!object) return;
    (*object)["message_summary_time"] = summary_time;
    (*object)["message_id"] = message_id;
}

// The writer and both readers, latest_summaries here and read_overviews in the topics code, build
// the name through this function; a name built elsewhere could make them miss each other's files.
std::string session_memory_file_name(std::string_view chat_session_id) {
    return "session_memory_" + std::string(chat_session_id) + ".jsonl";
}

void append_overview_line(const fs::path& path, const std::string& chat_session_id, const std::string& line) {
    std::error_code ec;
    if (!fs::exists(path.parent_path(), ec)) {
        // Missing parents are made as well, so the first overview of a day creates its day folder.
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            CORVO_LOG_WARN("[fetch_message_overview] create dir failed: {}", ec.message());
            return;
        }
    }
    auto lock = session_memory_lock(chat_session_id);
    // `hold` is declared after `lock`, so it unlocks before the shared pointer to the mutex is let
    // go.
    std::unique_lock<std::shared_mutex> hold(*lock);
    // O_APPEND puts each write at the current end of the file, so earlier lines of the day are
    // kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        CORVO_LOG_WARN("[fetch_message_overview] open file failed: {}, path={}", std::strerror(errno), path.string());
        return;
    }
    // The line and its "\n" in one write: a reader never meets a line without its end.
    auto written = write_all(fd, line + "\n");
    ::close(fd);
    if (!written) {
        CORVO_LOG_WARN("[fetch_message_overview] write file failed: {}, path={}", written.error(), path.string());
        return;
    }
    CORVO_LOG_INFO("[fetch_message_overview] summary appended to jsonl, session_id={}, path={}", chat_session_id,
                   path.string());
}

// Task and client are taken by value, so they live in the coroutine frame and outlast each
// suspension.
asio::awaitable<void> run_message_overview(OverviewTask task, http::HTTPClient client) {
    std::string summaries;
    // Without a project id the workflow gets an empty summaries text. With one, a failed read ends
    // the run here, unlike the topics run, which goes on with empty text.
    if (!task.project_id.empty()) {
        auto folder = project_memory_dir(task.project_id);
        if (!folder) {
            CORVO_LOG_WARN("[fetch_message_overview] read_latest_message_overview failed: {}", folder.error());
            co_return;
        }
        // The job owns copies of the folder and session id, so it does not depend on this frame
        // while it runs on another thread.
        auto read = [folder = *folder, session = task.chat_session_id] { return latest_summaries(folder, session); };
        try {
            summaries = std::move(*co_await base::run_blocking(std::move(read)));
        } catch (const std::exception& e) {
            CORVO_LOG_WARN("[fetch_message_overview] read_latest_message_overview failed: {}", e.what());
            co_return;
        }
    }

    StartWorkflowRequest request;
    request.user_id = task.user_id;
    request.device_id = task.device_id;
    request.ide_version = base::read_env_var(base::env::app_version).value_or("");
    request.workflow_info.workflow_name = std::string(summarize_message_workflow);
    // The chat session id goes out as "conversation_id", while "session_id" carries the message
    // id.
    request.extra_context = summary_extra_context(task.history_ids, task.chat_session_id, task.message_id);
    request.render_variables = summary_render_variables(summaries);
    auto answer = co_await fetch_long_memory(std::move(request), std::move(client));
    if (!answer) {
        CORVO_LOG_WARN("[fetch_message_overview] fetch_long_memory failed: {}", answer.error());
        co_return;
    }

    auto repaired = json_repair::repair_json(*answer);
    if (!repaired) {
        CORVO_LOG_ERROR("fetch_message_overview: failed to repair JSON: {}", repaired.error().text());
        co_return;
    }
    // Parsing with an error code reports bad text through `ec` instead of an exception, which
    // nothing around this call would catch.
    boost::system::error_code ec;
    bj::value value = bj::parse(*repaired, ec);
    if (ec) {
        CORVO_LOG_WARN("[fetch_message_overview] result is not valid json: {}, session_id={}", ec.message(),
                       task.chat_session_id);
        co_return;
    }
    stamp_overview(value, context_enricher::format_local_now("%Y-%m-%d %H:%M:%S"), task.message_id);
    // Writing the parsed value out again, rather than the repaired text, puts it on a single line,
    // as the line-by-line reader needs.
    std::string line = json::to_text(value);

    auto folder = project_memory_dir(task.project_id);
    if (!folder) {
        CORVO_LOG_WARN("[fetch_message_overview] get_session_memory_path failed: {}", folder.error());
        co_return;
    }
    // The day is taken after the workflow has answered, so a run that starts before midnight and
    // ends after it writes to the new day's folder.
    fs::path path = *folder / day_folder_name(context_enricher::local_today(), 0) /
                    session_memory_file_name(task.chat_session_id);
    auto append = [path = std::move(path), session = task.chat_session_id, line = std::move(line)] {
        append_overview_line(path, session, line);
        return true;
    };
    try {
        (void)co_await base::run_blocking(std::move(append));
    } catch (const std::exception& e) {
        CORVO_LOG_WARN("[fetch_message_overview] write file failed: {}", e.what());
    }
}

}  // namespace corvo::plan::memory
