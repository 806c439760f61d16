#include "domain/plan/toolcall_logger/toolcall_logger.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corvo::plan {

namespace bj = boost::json;

namespace {

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bj::value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return bj::value(*text);
}

bool plain_name_part(std::string_view id) {
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::filesystem::path temporary_of(const std::filesystem::path& path) {
    auto tmp = path;
    if (tmp.extension() == ".jsonl")
        tmp.replace_extension(".jsonl.tmp");
    else
        tmp += ".tmp";
    return tmp;
}

}  // namespace

std::string toolcall_log_line(const ToolcallLogEntry& e) {
    bj::object o;
    o.reserve(11);
    o.emplace("toolcall_id", e.toolcall_id);
    o.emplace("tool_name", e.tool_name);
    o.emplace("params", e.params);
    o.emplace("result", optional_text(e.result));
    o.emplace("status", framework::tool::toolcall_status_text(e.status));
    o.emplace("thought", e.thought);
    o.emplace("reasoning", optional_text(e.reasoning));
    o.emplace("agent_type", e.agent_type);
    o.emplace("error_message", optional_text(e.error_message));
    o.emplace("created_at", e.created_at);
    o.emplace("updated_at", e.updated_at);
    return bj::serialize(o);
}

bool replace_file_contents(const std::filesystem::path& path, std::string_view text) {
    return replace_file_contents(path, std::span<const std::string_view>(&text, 1));
}

bool replace_file_contents(const std::filesystem::path& path, std::span<const std::string_view> pieces) {
    const auto tmp = temporary_of(path);
    auto fail = [&](std::string what) {
        CORVO_LOG_WARN("[ToolcallLogger] Failed to write log file: {}", what);
        ::unlink(tmp.c_str());
        return false;
    };
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::strerror(errno));
    // Up to IOV_MAX pieces a call; a short write resumes inside the piece it stopped in.
    std::vector<iovec> io;
    io.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
    std::size_t next = 0, offset = 0;
    while (next < pieces.size()) {
        io.clear();
        for (std::size_t k = next; k < pieces.size() && io.size() < IOV_MAX; ++k) {
            const std::size_t skip = k == next ? offset : 0;
            if (pieces[k].size() == skip) continue;
            io.push_back({const_cast<char*>(pieces[k].data() + skip), pieces[k].size() - skip});
        }
        if (io.empty()) break;
        const auto n = ::writev(fd, io.data(), static_cast<int>(io.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string err = std::strerror(errno);
            ::close(fd);
            return fail(err);
        }
        auto left = static_cast<std::size_t>(n);
        while (next < pieces.size() && left >= pieces[next].size() - offset) {
            left -= pieces[next].size() - offset;
            ++next;
            offset = 0;
        }
        offset += left;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string err = std::strerror(errno);
        ::close(fd);
        return fail(err);
    }
    ::close(fd);
    return true;
}

std::shared_ptr<ToolcallLogger> ToolcallLogger::open(std::string_view chat_session_id,
                                                     std::string_view user_message_id) {
    auto dir = base::read_env(base::env::manager_log_dir).value;
    if (!dir || dir->empty()) return nullptr;
    return open_in(*dir, chat_session_id, user_message_id);
}

std::shared_ptr<ToolcallLogger> ToolcallLogger::open_in(const std::filesystem::path& log_dir,
                                                        std::string_view chat_session_id,
                                                        std::string_view user_message_id, Submit submit,
                                                        Clock clock) {
    if (!plain_name_part(chat_session_id) || !plain_name_part(user_message_id)) {
        CORVO_LOG_WARN("[ToolcallLogger] Refusing a log file name with a path separator or NUL: session={}, message={}",
                       chat_session_id, user_message_id);
        return nullptr;
    }
    const auto folder = log_dir / "toolcall";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        CORVO_LOG_WARN("[ToolcallLogger] Failed to create log directory: {}", ec.message());
        return nullptr;
    }
    std::string name = "task-";
    name.append(chat_session_id).append("-").append(user_message_id).append(".jsonl");
    if (!submit)
        submit = [](std::function<void()> job) { base::task_runtime().blocking_pool().submit(std::move(job)); };
    if (!clock) clock = epoch_ms;
    return std::make_shared<ToolcallLogger>(folder / name, std::move(submit), std::move(clock));
}

ToolcallLogger::ToolcallLogger(std::filesystem::path path, Submit submit, Clock clock)
    : path_(std::move(path)), submit_(std::move(submit)), clock_(std::move(clock)) {}

void ToolcallLogger::log_toolcall_start(const std::string& toolcall_id, std::string tool_name,
                                        boost::json::value params, std::string thought,
                                        std::optional<std::string> reasoning, std::string agent_type) {
    std::lock_guard lock(m_);
    const auto now = clock_();
    auto found = index_.find(toolcall_id);
    if (found != index_.end()) {
        auto& e = slots_[found->second].entry;
        e.tool_name = std::move(tool_name);
        e.params = std::move(params);
        e.thought = std::move(thought);
        e.reasoning = std::move(reasoning);
        e.updated_at = now;
        slots_[found->second].line = std::make_shared<const std::string>(toolcall_log_line(e) + '\n');
    } else {
        Slot slot;
        slot.entry.toolcall_id = toolcall_id;
        slot.entry.tool_name = std::move(tool_name);
        slot.entry.params = std::move(params);
        slot.entry.thought = std::move(thought);
        slot.entry.reasoning = std::move(reasoning);
        slot.entry.agent_type = std::move(agent_type);
        slot.entry.created_at = slot.entry.updated_at = now;
        slot.line = std::make_shared<const std::string>(toolcall_log_line(slot.entry) + '\n');
        index_.emplace(toolcall_id, slots_.size());
        slots_.push_back(std::move(slot));
    }
    changed_locked();
}

void ToolcallLogger::update_toolcall(const std::string& toolcall_id, framework::tool::ToolcallStatus status,
                                     std::optional<std::string> result, std::optional<std::string> error_message) {
    std::lock_guard lock(m_);
    auto found = index_.find(toolcall_id);
    if (found == index_.end()) return;
    auto& slot = slots_[found->second];
    slot.entry.status = status;
    slot.entry.updated_at = clock_();
    if (result) slot.entry.result = std::move(result);
    if (error_message) slot.entry.error_message = std::move(error_message);
    slot.line = std::make_shared<const std::string>(toolcall_log_line(slot.entry) + '\n');
    changed_locked();
}

std::string ToolcallLogger::render() const {
    std::vector<Line> lines;
    {
        std::lock_guard lock(m_);
        lines = lines_locked();
    }
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l->size();
    std::string text;
    text.reserve(bytes);
    for (const auto& l : lines) text += *l;
    return text;
}

std::optional<ToolcallLogEntry> ToolcallLogger::entry(const std::string& toolcall_id) const {
    std::lock_guard lock(m_);
    auto found = index_.find(toolcall_id);
    if (found == index_.end()) return std::nullopt;
    return slots_[found->second].entry;
}

// In order of creation time, ties in order of first start (which the slots already have unless
// the clock went back).
std::vector<ToolcallLogger::Line> ToolcallLogger::lines_locked() const {
    const auto earlier = [](const Slot& a, const Slot& b) { return a.entry.created_at < b.entry.created_at; };
    std::vector<Line> lines;
    lines.reserve(slots_.size());
    if (std::is_sorted(slots_.begin(), slots_.end(), earlier)) {
        for (const auto& s : slots_) lines.push_back(s.line);
        return lines;
    }
    std::vector<const Slot*> order;
    order.reserve(slots_.size());
    for (const auto& s : slots_) order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [&](const Slot* a, const Slot* b) { return earlier(*a, *b); });
    for (const auto* s : order) lines.push_back(s->line);
    return lines;
}

void ToolcallLogger::changed_locked() {
    ++version_;
    if (writing_) return;  // the running write picks the newest state up when it ends
    writing_ = true;
    submit_([self = shared_from_this()] { self->write_loop(); });
}

void ToolcallLogger::write_loop() {
    std::unique_lock lock(m_);
    while (written_version_ < version_) {
        const auto version = version_;
        const std::vector<Line> lines = lines_locked();
        lock.unlock();
        std::vector<std::string_view> pieces;
        pieces.reserve(lines.size());
        for (const auto& l : lines) pieces.emplace_back(*l);
        (void)replace_file_contents(path_, pieces);
        lock.lock();
        written_version_ = version;
    }
    writing_ = false;
    written_cv_.notify_all();
}

void ToolcallLogger::wait_written() const {
    std::unique_lock lock(m_);
    written_cv_.wait(lock, [&] { return !writing_ && written_version_ == version_; });
}

}  // namespace corvo::plan
