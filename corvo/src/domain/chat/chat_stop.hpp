#pragma once
// The stop of a chat: the stop signal through the session run state, then a short watch of the
// session's latest assistant message for a task that finished with products as it was stopped.

#include "domain/chat/chat_run_state.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/chat_message/chat_message_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvo::chat {

using StopSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// A timer of the current executor.
StopSleep timer_sleep();

inline constexpr int stop_watch_attempts = 50;
// 10 ms after attempts 0 to 2, 20 ms after 3 to 5, 50 ms after 6 to 8, 100 ms after the others.
std::chrono::milliseconds stop_watch_wait(int attempt);

// Fires the stop signal, then (for a named session) reads its latest assistant message up to 50
// times: its last entry, a "finish" tool call whose result succeeded with products, is returned.
// Never fails: store and decoding problems are logged and give nothing.
boost::asio::awaitable<std::optional<MessageInfo>> stop_chat_run(ChatRunStateMap& map,
                                                                 chat_message::ChatMessageService& messages,
                                                                 std::optional<std::string> session_id,
                                                                 std::optional<std::string> user_message_id,
                                                                 StopSleep sleep);

}  // namespace corvo::chat
