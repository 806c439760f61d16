#include "corvo/base/log.hpp"
#include "corvo/base/log_batch.hpp"
#include "corvo/base/utf8.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_codec.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace corvo::base {
namespace {

spdlog::level::level_enum level_from_env() {
    auto v = read_env_var(env::log_level);
    if (!v) return spdlog::level::info;
    std::string s = *v;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "warning") s = "warn";
    auto lvl = spdlog::level::from_str(s);
    // from_str maps unknown names to off; keep info for those
    if (lvl == spdlog::level::off && s != "off") return spdlog::level::info;
    return lvl;
}

std::atomic<LogObserver> log_observer{nullptr};

constexpr std::size_t default_log_value_limit = 8 * 1024;

std::size_t value_limit_from_env() {
    auto v = env_u64(read_env_var(env::log_value_max_bytes));
    return v && *v > 0 ? static_cast<std::size_t>(*v) : default_log_value_limit;
}

std::atomic<std::size_t>& value_limit() {
    static std::atomic<std::size_t> limit{value_limit_from_env()};
    return limit;
}

// Masks the passwords of URLs in a line and cuts a line longer than the limit
// (CORVO_LOG_VALUE_MAX_BYTES) before any sink sees it, as cut_for_log cuts: whoever logs a long
// value, only its start and its whole size are written.
class CuttingSink final : public spdlog::sinks::sink {
public:
    explicit CuttingSink(std::vector<spdlog::sink_ptr> sinks) : sinks_(std::move(sinks)) {}

    void log(const spdlog::details::log_msg& msg) override {
        const std::size_t limit = value_limit().load(std::memory_order_relaxed);
        std::string_view payload(msg.payload.data(), msg.payload.size());
        std::optional<std::string> text = mask_url_passwords(payload);
        if (text) payload = *text;
        if (payload.size() > limit) {
            std::string cut(utf8::cut(payload, limit));
            cut += "...(" + std::to_string(payload.size()) + " bytes)";
            text = std::move(cut);
        }
        if (!text) {
            forward(msg);
            return;
        }
        spdlog::details::log_msg changed = msg;
        changed.payload = spdlog::string_view_t(text->data(), text->size());
        forward(changed);
    }
    void flush() override {
        for (auto& s : sinks_) s->flush();
    }
    void set_pattern(const std::string& pattern) override {
        for (auto& s : sinks_) s->set_pattern(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        for (auto& s : sinks_) s->set_formatter(formatter->clone());
    }

private:
    void forward(const spdlog::details::log_msg& msg) {
        for (auto& s : sinks_)
            if (s->should_log(msg.level)) s->log(msg);
    }

    std::vector<spdlog::sink_ptr> sinks_;
};

// The logger's line, "2026-12-31T15:42:46.338831Z info text" and its end, as the pattern
// "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v" writes it, without running the pattern's steps for each line:
// the date and time up to the second are written once a second.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        const auto since_epoch = msg.time.time_since_epoch();
        const auto whole = duration_cast<seconds>(since_epoch);
        if (whole != cached_second_ || cached_length_ == 0) {
            const std::time_t t = static_cast<std::time_t>(whole.count());
            std::tm tm{};
            ::gmtime_r(&t, &tm);
            cached_length_ = std::strftime(cached_, sizeof cached_, "%Y-%m-%dT%H:%M:%S.", &tm);
            cached_second_ = whole;
        }
        dest.append(cached_, cached_ + cached_length_);
        auto micros = static_cast<unsigned>(duration_cast<microseconds>(since_epoch - whole).count());
        char fraction[6];
        for (int i = 5; i >= 0; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
        dest.append(fraction, fraction + 6);
        dest.push_back('Z');
        dest.push_back(' ');
        msg.color_range_start = dest.size();
        const auto level = spdlog::level::to_string_view(msg.level);
        dest.append(level.data(), level.data() + level.size());
        msg.color_range_end = dest.size();
        dest.push_back(' ');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

private:
    std::chrono::seconds cached_second_{0};
    char cached_[32]{};
    std::size_t cached_length_ = 0;
};

// Held alone by a long line's write, shared by the others. Never destroyed: lines may be written
// while the process exits.
std::shared_mutex& long_lines() {
    static auto* m = new std::shared_mutex();
    return *m;
}

void write_all(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to write: the line is dropped
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The lines a thread keeps back while a LogBatch lives on it; never more than one write takes
// unsplit.
struct KeptLines {
    int depth = 0;
    std::string text;
};
thread_local KeptLines kept_lines;

void write_kept() {
    if (kept_lines.text.empty()) return;
    {
        std::shared_lock lock(long_lines());
        write_all(kept_lines.text.data(), kept_lines.text.size());
    }
    kept_lines.text.clear();
}

// Standard error, written by the logging thread itself: each line is formatted with that thread's
// own copy of the formatter and goes out in one write, so threads that log at once do not wait for
// one another. The system never splits a write of up to PIPE_BUF bytes; a longer line (rare: the
// cutting sink bounds them) may go out in parts, so it is written alone.
class StandardErrorSink final : public spdlog::sinks::sink {
public:
    StandardErrorSink() : formatter_(std::make_shared<spdlog::pattern_formatter>()) {}

    void log(const spdlog::details::log_msg& msg) override {
        thread_local Copy copy;
        const auto generation = generation_.load(std::memory_order_acquire);
        if (!copy.formatter || copy.owner != this || copy.generation != generation) {
            std::lock_guard lock(m_);
            copy.formatter = formatter_->clone();
            copy.owner = this;
            copy.generation = generation_.load(std::memory_order_relaxed);
        }
        spdlog::memory_buf_t line;
        copy.formatter->format(msg, line);
        if (line.size() <= PIPE_BUF) {
            if (kept_lines.depth > 0) {
                if (kept_lines.text.size() + line.size() > PIPE_BUF) write_kept();
                kept_lines.text.append(line.data(), line.size());
                return;
            }
            std::shared_lock lock(long_lines());
            write_all(line.data(), line.size());
            return;
        }
        write_kept();
        std::unique_lock lock(long_lines());
        write_all(line.data(), line.size());
    }
    void flush() override {}
    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(m_);
        formatter_ = std::shared_ptr<spdlog::formatter>(std::move(formatter));
        generation_.fetch_add(1, std::memory_order_release);
    }

private:
    struct Copy {
        std::unique_ptr<spdlog::formatter> formatter;
        const void* owner = nullptr;
        std::uint64_t generation = 0;
    };

    std::mutex m_;  // guards formatter_
    std::shared_ptr<spdlog::formatter> formatter_;
    std::atomic<std::uint64_t> generation_{0};
};

// Hands every written line to the installed observer; installed with the logger, so the sink list
// never changes while other threads log.
class ObserverSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (auto o = log_observer.load(std::memory_order_acquire))
            o(msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

std::shared_ptr<spdlog::logger> make_logger() {
    auto sink = std::make_shared<CuttingSink>(std::vector<spdlog::sink_ptr>{
        std::make_shared<StandardErrorSink>(), std::make_shared<ObserverSink>()});
    auto l = std::make_shared<spdlog::logger>("corvo", sink);
    l->set_formatter(make_line_formatter());
    l->set_level(level_from_env());
    l->flush_on(spdlog::level::trace);
    return l;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

spdlog::logger& logger() {
    // Never destroyed: detached threads may still log while the process exits.
    static auto* l = new std::shared_ptr<spdlog::logger>(make_logger());
    return **l;
}

LogBatch::LogBatch() { ++kept_lines.depth; }

LogBatch::~LogBatch() {
    if (--kept_lines.depth == 0) write_kept();
}

void set_log_observer(LogObserver observer) { log_observer.store(observer, std::memory_order_release); }

// The limit of a line's length is read again with the level.
void reload_log_level() {
    logger().set_level(level_from_env());
    value_limit().store(value_limit_from_env(), std::memory_order_relaxed);
}



void print_stdout(std::string_view line) {
    static std::mutex m;
    std::lock_guard lock(m);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {

std::string redact_at_depth(std::string_view s, int depth);

constexpr int nested_text_depth = 8;

// A string value whose text is JSON itself (the arguments or the payload of an IDE command):
// masked as that JSON. `token` is the string with its quotes, possibly cut off before its end.
std::optional<std::string> redact_nested(std::string_view token, int depth) {
    if (depth >= nested_text_depth || token.size() < 3 || (token[1] != '{' && token[1] != '[')) return std::nullopt;
    std::optional<std::string> text;
    std::size_t slashes = 0;
    for (std::size_t k = token.size() - 1; k > 0 && token[k - 1] == '\\'; --k) ++slashes;
    bool terminated = token.back() == '"' && slashes % 2 == 0;
    // a cut-off string is closed (after dropping a cut escape) so that it can be read
    for (std::size_t drop = 0; drop <= 6 && !text; ++drop) {
        if (drop > 0 && terminated) break;
        if (drop >= token.size() - 1) break;
        std::string candidate(token.substr(0, token.size() - drop));
        if (!terminated) candidate += '"';
        boost::system::error_code ec;
        auto v = boost::json::parse(candidate, ec);
        if (!ec && v.is_string()) text = std::string(v.get_string());
    }
    if (!text) return std::nullopt;
    std::string masked = redact_at_depth(*text, depth + 1);
    if (masked == *text) return std::nullopt;
    std::string out;
    json::append_quoted(out, masked);
    return out;
}

}  // namespace

std::string redact_secrets(std::string_view s) { return redact_at_depth(s, 0); }

std::optional<std::string> mask_url_passwords(std::string_view text) {
    std::optional<std::string> out;
    std::size_t copied = 0;  // of `text`, into `out`
    for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at)) {
        const std::size_t start = at + 3;
        // The authority ends where a path, query or fragment starts, or the URL does.
        std::size_t end = start;
        while (end < text.size() && std::string_view("/?#\"' \t\r\n<>").find(text[end]) == std::string_view::npos)
            ++end;
        const std::string_view authority = text.substr(start, end - start);
        const std::size_t user_end = authority.rfind('@');
        const std::size_t colon = user_end == std::string_view::npos ? user_end : authority.find(':');
        if (colon != std::string_view::npos && colon < user_end && colon + 1 < user_end) {
            if (!out) out.emplace();
            out->append(text.substr(copied, start + colon + 1 - copied));
            out->append("***");
            copied = start + user_end;
        }
        at = end;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

std::string cut_for_log(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t whole = text.size();
    text.resize(utf8::floor_boundary(text, max_bytes));
    text += "...(" + std::to_string(whole) + " bytes)";
    return text;
}

namespace {

std::string redact_at_depth(std::string_view s, int depth) {
    std::string out;
    out.reserve(s.size());
    const std::size_t n = s.size();
    // The index after the JSON string that starts with the quote at `at` (the end when unterminated).
    auto string_end = [&](std::size_t at) {
        std::size_t j = at + 1;
        while (j < n) {
            if (s[j] == '\\') j += 2;
            else if (s[j] == '"') return j + 1;
            else ++j;
        }
        return n;
    };
    // The index after the value that starts at `at`: a string, a nested object or array (strings
    // inside skipped whole), or a bare word; the end when the text stops first.
    auto value_end = [&](std::size_t at) {
        if (s[at] == '"') return string_end(at);
        if (s[at] == '{' || s[at] == '[') {
            std::size_t depth = 0;
            std::size_t j = at;
            while (j < n) {
                char c = s[j];
                if (c == '"') {
                    j = string_end(j);
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                else if ((c == '}' || c == ']') && --depth == 0) return j + 1;
                ++j;
            }
            return n;
        }
        std::size_t j = at;
        while (j < n && s[j] != ',' && s[j] != '}' && s[j] != ']' && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        return j;
    };
    std::size_t i = 0;
    while (i < n) {
        if (s[i] != '"') {
            out += s[i++];
            continue;
        }
        std::size_t end = string_end(i);
        std::string_view str = s.substr(i, end - i);
        i = end;
        // a key is a string followed by a colon
        std::size_t j = i;
        while (j < n && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j >= n || s[j] != ':') {
            auto nested = redact_nested(str, depth);
            out += nested ? std::string_view(*nested) : str;
            continue;
        }
        out += str;
        std::string_view key = str.size() >= 2 ? str.substr(1, str.size() - 2) : std::string_view{};
        if (!json::is_secret_key(key)) continue;
        out.append(s.substr(i, j + 1 - i));
        i = j + 1;
        while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) out += s[i++];
        if (i >= n || s.substr(i).starts_with("null")) continue;
        std::size_t vend = value_end(i);
        if (vend == i) continue;
        out += '"';
        out += json::secret_mask;
        out += '"';
        i = vend;
    }
    return out;
}

}  // namespace

}  // namespace corvo::base
