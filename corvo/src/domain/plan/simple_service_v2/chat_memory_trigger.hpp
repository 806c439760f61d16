#pragma once
// The agent server's chat-memory trigger during a step: its scene names the long-memory operation
// to start ("summarize_message", "extract_topics_and_update_memory"); the operations return at once
// and their work goes on after the step.

#include "domain/plan/plan_context.hpp"
#include "domain/plan/simple_service_v2/task_entity.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace corvo::plan {

// At most this many of the task's newest history ids go with a message overview.
inline constexpr std::size_t overview_history_id_limit = 200;
std::vector<std::string> last_history_ids(std::vector<std::string> ids, std::size_t limit);

boost::asio::awaitable<void> handle_chat_memory_trigger_event(PlanContext& plan_context, SharedTaskEntity task,
                                                              adapter::ChatMemoryTriggerEvent event);

}  // namespace corvo::plan
