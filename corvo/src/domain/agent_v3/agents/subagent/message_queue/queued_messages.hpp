#pragma once
// The intake of user messages queued while the agent works, run at the start of a planning step:
// the queued text becomes the new user input in the agent history and a new turn of the stream.

#include "framework/agent/context.hpp"
#include "framework/graph/node_handler.hpp"
#include "framework/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::agents::subagent::message_queue {

inline constexpr std::string_view message_queue_stop_reason = "message-queue-stop";
inline constexpr std::string_view message_queue_template = "prompt_template_message_queue";

// The queued queries folded into one input: the latest query's ids and chat parameters, every
// query's content parts in queue order (a later version of a query replaces it in place, a
// withdrawn one drops out).
struct QueuedUserInput {
    std::string message_id;
    std::string user_message_id;
    std::optional<framework::core::ExtraChatParams> extra_chat_params;
    std::vector<framework::ContentPart> contents;
};

// Drains the run state's queue; nothing when no query remains.
std::optional<QueuedUserInput> take_queued_user_input(framework::agent::RunState& run_state);

// When the queue holds anything: takes it in (closes the running assistant message, switches the
// context's message ids, resets the turn counters, restarts the request timing, saves the rendered
// queued text as a HumanMessage "UserAppend" and opens a new turn in the stream). The chat context
// is the run registry's SharedChatContextEntity. Fails with the history save's error, or an
// internal error when the new turn cannot be opened.
boost::asio::awaitable<framework::graph::Outcome<void>> take_queued_messages(
    framework::graph::SharedRunContext context, framework::agent::AgentExecution& execution);

}  // namespace corvo::agent_v3::agents::subagent::message_queue
