#pragma once
// The error of one task of a set run at the same time: its work failed with the error `E`, the
// runtime could not join it (cancelled, or it ended by an exception), or its time limit passed.
// `E` gives its own text with `std::string text() const`. Values move freely between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvo::base {

// Why the runtime could not join a task: it was cancelled, or it ended by an exception (a panic),
// with the exception's message when it had one.
struct JoinFailure {
    enum class Kind { cancelled, panicked };
    std::uint64_t task_id = 0;
    Kind kind = Kind::cancelled;
    std::optional<std::string> panic_message;

    // "task 3 was cancelled", "task 3 panicked with message \"boom\"", "task 3 panicked".
    std::string text() const {
        std::string out = "task " + std::to_string(task_id);
        if (kind == Kind::cancelled) return out + " was cancelled";
        if (!panic_message) return out + " panicked";
        return out + " panicked with message " + quoted(*panic_message);
    }

    // The message in double quotes, with quotes, backslashes and control characters escaped.
    static std::string quoted(std::string_view s) {
        static constexpr char hex[] = "0123456789abcdef";
        std::string out = "\"";
        for (char ch : s) {
            auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += "\\u{";
                        if (c >= 0x10) out += hex[c >> 4];
                        out += hex[c & 0xf];
                        out += '}';
                    } else {
                        out += ch;
                    }
            }
        }
        out += '"';
        return out;
    }
};

template <class E>
struct ConcurrentTaskError {
    struct TaskFailed {
        E error;
    };
    struct JoinFailed {
        JoinFailure failure;
    };
    struct TimedOut {};

    std::variant<TaskFailed, JoinFailed, TimedOut> value;

    static ConcurrentTaskError task_failed(E error) { return {TaskFailed{std::move(error)}}; }
    static ConcurrentTaskError join_failed(JoinFailure failure) { return {JoinFailed{std::move(failure)}}; }
    static ConcurrentTaskError timed_out() { return {TimedOut{}}; }

    // "task error: <the work's error>", "join error: <the join failure>", "task execution timed out".
    std::string text() const {
        if (const auto* f = std::get_if<TaskFailed>(&value)) return "task error: " + f->error.text();
        if (const auto* j = std::get_if<JoinFailed>(&value)) return "join error: " + j->failure.text();
        return "task execution timed out";
    }
};

}  // namespace corvo::base
