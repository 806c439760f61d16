#pragma once
// A task's message store as the v3 event conversion drives it.

#include "domain/agent_v3/adapter/event_converter.hpp"
#include "domain/task/task_messages.hpp"

#include <memory>

namespace corvo::task {

std::shared_ptr<agent_v3::TaskMessageSink> make_v3_message_sink(SharedTaskMessages messages);

}  // namespace corvo::task
