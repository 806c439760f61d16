/*
 * Updates the long memory after a chat turn: the user profile, the project memory and the day's
 * topics file. run_topics_memory loads the current texts and the session's overviews on the
 * blocking pool, sends them with the user's message to a workflow, and sorts the reply with
 * read_topics_answer. Only a "new_memory" reply goes on to JSON repair, parsing and
 * apply_topics_payload, which writes on the blocking pool. Failed reads merely leave their text
 * empty, while a failed call or an unreadable reply ends the run with nothing written.
 */
#include "domain/plan/memory/topics_memory.hpp"

#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/context_enricher/memory_files.hpp"
#include "domain/memory/topics_memory_lock.hpp"
#include "domain/plan/memory/long_memory_workflow.hpp"
#include "domain/plan/memory/memory_store.hpp"
#include "domain/plan/memory/message_overview.hpp"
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
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::memory::TopicsMemoryPayload);

namespace corvo::plan::memory {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

using FileText = std::expected<std::optional<std::string>, std::string>;

// The whole file as UTF-8 text; none when it does not exist.
FileText read_memory_text(const std::expected<fs::path, std::string>& path) {
    // A path that could not be worked out is passed on as a read failure, so callers can hand in
    // the path function's result directly.
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // A check that fails counts as "no file", not as an error.
    if (!fs::exists(*path, ec) || ec) return std::optional<std::string>();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path->string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // The input stream is tested, not the buffer: copying an empty file sets the fail bit on
    // `buffer` alone, and such a file is a valid empty text.
    if (in.bad()) return std::unexpected("cannot read " + path->string());
    std::string text = std::move(buffer).str();
    // The text ends up inside the request's JSON, so bytes that are not UTF-8 are refused here
    // rather than passed on.
    if (!json::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

// No project id, no project folder and no overview lines all give none, not an error; only a
// folder path that cannot be worked out is a failure.
FileText read_overviews(const std::string& project_id, const std::string& chat_session_id) {
    if (project_id.empty()) return std::optional<std::string>();
    auto folder = project_memory_dir(project_id);
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    if (!fs::exists(*folder, ec)) return std::optional<std::string>();
    auto lines = read_latest_message_overview(chat_session_id, folder->string(),
                                              session_memory_file_name(chat_session_id));
    if (lines.empty()) return std::optional<std::string>();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Lines stay in the reader's order, newest first, with a newline between them and none at
        // the end.
        if (i) out += '\n';
        out += lines[i];
    }
    return std::optional<std::string>(std::move(out));
}

// Each read keeps its own result, so one unreadable file does not cost the run the other two
// texts.
struct MemoryReads {
    FileText profile;
    FileText project;
    FileText overviews;
};

// Folds the three outcomes into a plain string: a failure is logged and gives "", a missing file
// gives "" silently, and a text is returned as it is. The workflow therefore cannot tell a missing
// memory from an unreadable one.
std::string value_or_warn(FileText read, const char* what) {
    if (!read) {
        CORVO_LOG_WARN("[fetch_topics_memory] {} failed: {}", what, read.error());
        return {};
    }
    return read->value_or("");
}

// Matches ASCII white space only. The unsigned parameter keeps bytes of 0x80 and above from
// turning negative, and none of them match, so multi-byte characters are never cut into.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which must outlive it; text of nothing but white space
// gives an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string topic_render_variables(const std::string& user_memory, const std::string& project_memory,
                                   const std::string& latest_summaries) {
    bj::object out;
    out["current_user_memory"] = user_memory;
    out["current_project_memory"] = project_memory;
    out["lastest_message_summaries"] = latest_summaries;
    return json::to_text(out);
}

// Here "session_id" carries the task's own session id, not the message id as in
// summary_extra_context; "conversation_id" is the chat session id in both.
std::string topic_extra_context(const TopicsTask& task) {
    bj::object user_input;
    user_input["id"] = task.user_input_id;
    user_input["messages"] = chat::message_parts_to_json(task.user_message);
    bj::array ids;
    for (const auto& id : task.history_ids) ids.emplace_back(id);
    bj::object out;
    out["user_input"] = std::move(user_input);
    out["history_id_list"] = std::move(ids);
    out["conversation_id"] = task.chat_session_id;
    out["force_update"] = task.force_update;
    out["session_id"] = task.session_id;
    return json::to_text(out);
}

// " no_update\n" is NoUpdate, but "no_update." is not, as that word must be the whole trimmed
// text. "new_memory" need only come first: new_memory{"a":1} gives the rest {"a":1}. Words before
// either marker make the answer unexpected.
TopicsAnswer read_topics_answer(std::string_view output) {
    static constexpr std::string_view new_memory = "new_memory";
    std::string_view text = trimmed(output);
    if (text == "no_update") return NoUpdate{};
    // The rest is copied, so the answer does not point into `output`. It may be empty or start
    // with a space; the JSON steps in run_topics_memory deal with that.
    if (text.starts_with(new_memory)) return NewMemory{std::string(text.substr(new_memory.size()))};
    return UnexpectedAnswer{};
}

// Nothing is put between the "]" and the topics: session s1, time T and topics " x" give
// "[session_id: s1 | topic_summary_time: T] x".
std::string topic_entry(std::string_view chat_session_id, std::string_view time, std::string_view topics) {
    std::string entry = "[session_id: ";
    entry += chat_session_id;
    entry += " | topic_summary_time: ";
    entry += time;
    entry += "]";
    entry += topics;
    return entry;
}

// Cuts to at most `limit` bytes without splitting a UTF-8 character. With limit 200 and a
// three-byte character at bytes 199 to 201, byte 200 is a continuation byte, so the cut moves back
// to 199 and the character is dropped whole. If byte 200 starts a character, exactly 200 bytes
// stay.
std::string cut_at_char_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Back over continuation bytes to the lead byte of the character that byte `limit` falls in.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// Creates the day folder and the file when needed, then adds the entry at the end. Blocks on the
// disk and on the lock, so apply_topics_payload, its caller, is run on the blocking pool.
std::expected<void, std::string> append_topic_entry(const fs::path& path, const std::string& entry) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // Opening before the lock is taken does no harm: O_APPEND finds the end of the file at each
    // write, not at open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The entry and its "\n" in one write under the lock, so overlapping runs never interleave
    // inside a line and readers never see an entry without its end.
    std::string bytes = entry + "\n";
    // `rest` is a view into `bytes` and shrinks as parts are written, so `bytes` must stay
    // unchanged until the loop ends.
    std::string_view rest = bytes;
    std::expected<void, std::string> result;
    {
        std::unique_lock<std::shared_mutex> hold(corvo::memory::topics_memory_lock());
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // The error is stored and the loop left, rather than returning, so that the
                // descriptor is still closed below. The text is taken before close can change
                // errno.
                result = std::unexpected(std::string(std::strerror(errno)));
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return result;
}

// The three parts stand alone: a failed write is logged and the next part is still tried, so a
// payload may be applied in part.
void apply_topics_payload(const TopicsMemoryPayload& payload, const std::string& project_id,
                          const std::string& chat_session_id) {
    // Both the flag and the text are needed. A missing flag counts as false, and a true flag
    // without text leaves the old file alone.
    if (payload.user_profile_changed.value_or(false) && payload.user_profile) {
        auto target = user_profile_file_path();
        // The second argument only labels the write in an error; the file written is `target`. A
        // failed path lookup becomes the same kind of error, so one check below covers both.
        auto written = target ? write_memory_file_atomic(*payload.user_profile, "user_profiler.md", *target)
                              : std::expected<void, std::string>(std::unexpected(target.error()));
        if (!written)
            CORVO_LOG_ERROR("failed to overwrite user_profile, project_id={}, err={}", project_id, written.error());
    }
    if (payload.project_memory_changed.value_or(false) && payload.project_memory) {
        auto target = project_memory_file_path(project_id);
        // An empty text with the flag set still replaces the file, since only the presence of the
        // text is tested.
        auto written = target ? write_memory_file_atomic(*payload.project_memory, project_id + ".md", *target)
                              : std::expected<void, std::string>(std::unexpected(target.error()));
        if (!written)
            CORVO_LOG_ERROR("failed to overwrite project_memory, project_id={}, err={}", project_id, written.error());
    }
    // Topics have no "changed" flag: being present is enough, and they are added to earlier
    // entries, never put in their place.
    if (payload.conversation_topics) {
        std::string entry = topic_entry(chat_session_id, context_enricher::format_local_now("%Y-%m-%d %H:%M:%S"),
                                        *payload.conversation_topics);
        // The entry goes to topics.md in the folder of the day on which it is written, not the day
        // the run began.
        auto folder = project_memory_dir(project_id);
        auto appended = folder ? append_topic_entry(*folder / day_folder_name(context_enricher::local_today(), 0) /
                                                        "topics.md",
                                                    entry)
                               : std::expected<void, std::string>(std::unexpected(folder.error()));
        if (!appended)
            CORVO_LOG_ERROR("failed to append topic, project_id={}, err={}", project_id, appended.error());
    }
}

asio::awaitable<void> run_topics_memory(TopicsTask task, http::HTTPClient client) {
    // The job holds its own copies of the ids and does all three reads in one trip to the blocking
    // pool.
    auto read = [project_id = task.project_id, session = task.chat_session_id] {
        return MemoryReads{read_memory_text(user_profile_file_path()),
                           read_memory_text(project_memory_file_path(project_id)), read_overviews(project_id, session)};
    };
    std::optional<MemoryReads> reads;
    try {
        reads = co_await base::run_blocking(std::move(read));
    } catch (const std::exception& e) {
        std::string failure = e.what();
        // If the job itself throws, the same error text stands in for all three reads, so the code
        // below logs each one and goes on with empty texts.
        reads = MemoryReads{std::unexpected(failure), std::unexpected(failure), std::unexpected(failure)};
    }
    std::string profile = value_or_warn(std::move(reads->profile), "read_user_profiler_memory");
    std::string project = value_or_warn(std::move(reads->project), "read_project_memory");
    std::string overviews = value_or_warn(std::move(reads->overviews), "read_latest_message_overview");

    StartWorkflowRequest request;
    request.user_id = task.user_id;
    request.device_id = task.device_id;
    request.ide_version = base::read_env_var(base::env::app_version).value_or("");
    request.workflow_info.workflow_name = std::string(extract_topics_workflow);
    // The task is still needed after the call for its project and session ids, so it is only read
    // here and not moved from.
    request.extra_context = topic_extra_context(task);
    request.render_variables = topic_render_variables(profile, project, overviews);
    auto output = co_await fetch_long_memory(std::move(request), std::move(client));
    if (!output) {
        CORVO_LOG_WARN("[fetch_topics_memory] fetch_long_memory failed: {}", output.error());
        co_return;
    }

    auto answer = read_topics_answer(*output);
    // NoUpdate is a normal outcome, logged as information; the memory files stay untouched.
    if (std::holds_alternative<NoUpdate>(answer)) {
        CORVO_LOG_INFO("fetch_topics_memory: no_update, skip writing");
        co_return;
    }
    auto* update = std::get_if<NewMemory>(&answer);
    if (!update) {
        // The doubled braces are format escapes and print as single ones.
        CORVO_LOG_WARN("fetch_topics_memory: unexpected output format, expected 'no_update' or 'new_memory{{...}}'");
        co_return;
    }
    // Only the text after the "new_memory" marker is repaired; the marker itself is not JSON.
    auto repaired = json_repair::repair_json(update->rest);
    if (!repaired) {
        CORVO_LOG_ERROR("fetch_topics_memory: failed to repair JSON: {}", repaired.error().text());
        co_return;
    }
    auto payload = json::from_text<TopicsMemoryPayload>(*repaired);
    if (!payload) {
        // The logged text is the repaired JSON, not the workflow's own words, held to 200 bytes to
        // keep the log line short.
        CORVO_LOG_ERROR("fetch_topics_memory: failed to parse JSON payload: {}, raw: {}", payload.error().message,
                        cut_at_char_boundary(*repaired, 200));
        co_return;
    }
    // The payload is moved into the job, but the project id is copied because the handler below
    // still logs it from `task`.
    auto apply = [payload = std::move(*payload), project_id = task.project_id, session = task.chat_session_id] {
        apply_topics_payload(payload, project_id, session);
        return true;
    };
    try {
        (void)co_await base::run_blocking(std::move(apply));
    } catch (const std::exception& e) {
        CORVO_LOG_ERROR("failed to append topic, project_id={}, err={}", task.project_id, e.what());
    }
}

}  // namespace corvo::plan::memory
