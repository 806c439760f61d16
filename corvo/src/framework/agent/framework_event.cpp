/*
 * Turns a FrameworkEvent into its bare name or into a one-line debug text. Both functions read the
 * name from one table, subscripted with the variant's index; the debug text then visits the held
 * event and picks a layout by its type. Events with named members print as a braced list, those
 * with a single JSON payload print it in parentheses, and the rest print the name alone.
 */
#include "framework/agent/framework_event.hpp"

#include <boost/json/serialize.hpp>

#include <array>

namespace corvo::framework::agent {

namespace {

// Entry i must name alternative i of FrameworkEvent, because index() subscripts this array: a
// ProcessingComplete event has index 4 and reads the fifth entry. Change the variant and this
// table together, or events get a neighbour's name or the subscript runs past the end.
constexpr std::array<std::string_view, 18> event_names = {
    "NewQueryReceived", "AskUser",          "HumanInputReceived",       "WaitingForUserReply", "ProcessingComplete",
    "ResponseGenerated", "AgentCall",       "ToolcallUpdate",           "ResponseSentSuccessfully",
    "ErrorOccurred",    "ShutdownAgent",    "Interrupt",                "Queuing",             "FeeUsage",
    "NotifyUsage",      "TokenUsage",       "ContentFilterWarning",     "V2"};

// Serializing as a JSON string adds the quotes and escapes inner quotes, backslashes and line
// breaks, so the text stays on one line.
std::string quoted(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

// Values must arrive already rendered, since they are appended as they are: member query with
// value "x" gives NewQueryReceived { query: "x" }.
std::string fields(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> members) {
    std::string out(name);
    out += " {";
    bool first = true;
    for (const auto& [key, value] : members) {
        out += first ? " " : ", ";
        first = false;
        out += key;
        out += ": ";
        out += value;
    }
    return out + " }";
}

// For a payload without a member name: V2 holding the number 5 becomes V2(5).
std::string wrapped(std::string_view name, std::string inner) { return std::string(name) + "(" + inner + ")"; }

}  // namespace

std::string framework_event_name(const FrameworkEvent& event) { return std::string(event_names[event.index()]); }

std::string framework_event_debug(const FrameworkEvent& event) {
    namespace fe = framework_event;
    const std::string_view name = event_names[event.index()];
    return std::visit(
        [&]<class E>(const E& e) -> std::string {
            // The type is tested at compile time, so a branch may use members that only its event
            // has. Some members are left out, such as next_turn here and the optional totals of
            // TokenUsage. WaitingForUserReply and ShutdownAgent have no branch and reach the final
            // else; a new event would do the same without a compile error.
            if constexpr (std::is_same_v<E, fe::NewQueryReceived>) return fields(name, {{"query", quoted(e.query)}});
            else if constexpr (std::is_same_v<E, fe::AskUser>) return fields(name, {{"question", quoted(e.question)}});
            else if constexpr (std::is_same_v<E, fe::HumanInputReceived>)
                return fields(name, {{"response", quoted(e.response)},
                                     {"original_context_id", quoted(e.original_context_id)}});
            else if constexpr (std::is_same_v<E, fe::ResponseSentSuccessfully>)
                return fields(name, {{"original_context_id", quoted(e.original_context_id)}});
            else if constexpr (std::is_same_v<E, fe::ProcessingComplete>)
                return fields(name, {{"output", boost::json::serialize(e.output)},
                                     {"agent_run_id", quoted(e.agent_run_id)},
                                     {"turns", std::to_string(e.turns)}});
            else if constexpr (std::is_same_v<E, fe::ResponseGenerated>)
                return fields(name, {{"agent_id", quoted(e.agent_id)},
                                     {"agent_display_name", quoted(e.agent_display_name)},
                                     {"agent_run_id", quoted(e.agent_run_id)},
                                     {"response_text", quoted(e.response_text)}});
            else if constexpr (std::is_same_v<E, fe::AgentCall>)
                return fields(name, {{"agent_display_name", quoted(e.agent_display_name)},
                                     {"agent_run_id", quoted(e.agent_run_id)},
                                     {"description", e.description ? "Some(" + quoted(*e.description) + ")" : "None"}});
            else if constexpr (std::is_same_v<E, fe::ToolcallUpdate>) return wrapped(name, json::to_json_text(e.event()));
            else if constexpr (std::is_same_v<E, fe::ErrorOccurred>)
                return fields(name, {{"error", json::to_json_text(e.error)}, {"turns", std::to_string(e.turns)}});
            else if constexpr (std::is_same_v<E, fe::Interrupt>) return wrapped(name, json::to_json_text(e.interrupt));
            else if constexpr (std::is_same_v<E, fe::Queuing> || std::is_same_v<E, fe::FeeUsage> ||
                               std::is_same_v<E, fe::NotifyUsage> || std::is_same_v<E, fe::ContentFilterWarning>)
                return wrapped(name, boost::json::serialize(e.event));
            else if constexpr (std::is_same_v<E, fe::TokenUsage>)
                return fields(name, {{"prompt_tokens", std::to_string(e.prompt_tokens)},
                                     {"completion_tokens", std::to_string(e.completion_tokens)},
                                     {"total_tokens", std::to_string(e.total_tokens)}});
            else if constexpr (std::is_same_v<E, fe::V2>) return wrapped(name, boost::json::serialize(e.value));
            else return std::string(name);
        },
        event);
}

}  // namespace corvo::framework::agent
