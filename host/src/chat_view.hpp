#pragma once

#include "stream_line.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvo::host {

// Which agent process streams the turn: the v3 process names some calls otherwise than the model
// called them.
enum class AgentRoad { v3, v2 };

// The name the model called a tool by, from the name its call is streamed under.
std::string called_tool_name(AgentRoad road, const std::string& streamed);

// A tool call that waits for the user's decision.
struct HeldCall {
    std::string task_id;
    std::string toolcall_id;
    std::string tool_name;   // as streamed: the decision names it so
    std::string shown_name;  // as the model called it
    std::string main_argument;
    // The plan item's id: the v3 agent waits for the decision under it.
    std::string item_id;
    // Approving the call runs its command outside the sandbox: the sandbox refused it, or it is
    // unavailable.
    enum class Outside { no, refused, unavailable };
    Outside outside_sandbox = Outside::no;
};

// The end of a turn that failed: the error reply's code and message.
struct ChatFailure {
    std::int64_t code = 0;
    std::string message;
};

// The main argument of a tool call's parameters: its command, file, pattern, query, path, ... or
// its first text member; one line, shortened.
std::string main_argument_of(const boost::json::value& params);
// A tool result in a few words: the first line of its error; for a command its exit status; for a
// file change what became of the file ("created 12 lines", counted from the call's parameters when
// the result does not say); for a search what it found; else the first line of its text. Nothing for
// data it cannot say in a few words.
std::string short_result_of(const boost::json::value& result, const boost::json::value& params = nullptr);

// Turns the replies of one chat stream into what the terminal shows: text as it streams, and one
// line per tool call ("-> name argument [status] result") once it has its result or was skipped; a
// command also gets a line when it starts ("[running]"); a call still running when the turn
// completes (a command left in the background) gets its line then. The end of the turn (its
// "finish" call) has no line: its answer has streamed as text. A call held for confirmation is
// handed out once, for the caller to ask the user.
class ChatView {
public:
    explicit ChatView(AgentRoad road = AgentRoad::v2) : road_(road) {}

    struct Shown {
        std::string text;               // to print as is
        std::optional<HeldCall> held;   // ask the user, then send the decision
    };
    // One reply of the stream: {"code", "message", "data": {"event", "payload"}}.
    Shown on_reply(const boost::json::object& reply);
    // The same reply read from its stream line: what on_reply of the whole reply shows.
    Shown on_reply(const StreamReply& reply);
    // False when the reply surely holds no call for the user to decide on.
    static bool may_hold(const boost::json::object& reply);

    // "done" arrived with this status ("completed", "canceled", ...).
    const std::optional<std::string>& done_status() const { return done_status_; }
    const std::optional<ChatFailure>& failure() const { return failure_; }

    // Ends a line of streamed text that is still open: what to print before writing a line of
    // one's own on the terminal ("" when the last text ended its line).
    std::string end_line() {
        if (at_line_start_) return std::string();
        at_line_start_ = true;
        return "\n";
    }

private:
    void append(Shown& out, std::string_view text);
    void plan_item(const boost::json::object& payload, Shown& out);
    void thought(Shown& out, std::string_view item_id, std::string_view now);

    AgentRoad road_;
    std::map<std::string, std::string, std::less<>> thoughts_;  // plan item id -> the thought shown so far
    std::set<std::string> asked_;                  // calls handed out for a decision
    std::set<std::string> shown_calls_;            // calls whose line was printed
    std::set<std::string> started_;                // commands whose start was printed
    // Calls last seen running, in the order first seen: at the end of a completed turn those still
    // unprinted were left running in the background.
    std::vector<std::string> running_order_;
    struct RunningCall {
        std::string head;    // "-> name argument"
        std::string result;  // the short result, "" when none
    };
    std::map<std::string, RunningCall> running_;
    bool at_line_start_ = true;
    std::optional<std::string> done_status_;
    std::optional<ChatFailure> failure_;
};

}  // namespace corvo::host
