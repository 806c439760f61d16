#pragma once
// The pieces of a general chat turn that do not need the services: the earlier exchanges of the
// session as the model is given them, the stream loop that pours a model stream into the turn's
// entity, the analytics parameters of the model request and the inline-chat truncation.

#include "domain/chat_message/chat_message.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"
#include "domain/records/chat/general_chat_records.hpp"
#include "infrastructure/telemetry/quenby_events.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::chat {

// One earlier question and its answer.
struct GeneralChatExchange {
    std::vector<StandardChatMessagePart> user;
    std::vector<StandardChatMessagePart> assistant;
};

// The exchanges of messages in the order they were written. Consecutive questions merge into one;
// an answer without an open question and a question left open at the end are dropped; system
// messages are skipped. Empty texts read as the message store's default text.
std::vector<GeneralChatExchange> build_exchanges(const std::vector<chat_message::ChatMessage>& messages);

// How a stream ends successfully: the model's own done event, or the agent server's completion
// of the turn (the model's done event is then read past).
enum class StreamEnd { model_done, turn_completion };

// Reads `stream` until its end event, each wait bounded by `item_timeout`: output goes to the
// entity's `send_text_message` with the whole answer so far, queue and usage events are logged
// and forwarded, an error event ends with its code and message. A stream that closes before its
// end event fails with 992, a silent one with 993 "stream timeout". The entity is not finished.
boost::asio::awaitable<std::expected<GeneralChatStreamingData, GeneralChatError>> run_general_chat_stream(
    adapter::LLMEventSource& stream, ChatContextEntity& entity, std::chrono::milliseconds item_timeout,
    StreamEnd end);

// The text of 992 for each end.
std::string_view missing_end_text(StreamEnd end);

// The analytics parameters of a general chat's model request.
telemetry::AgentCodeCompRequestQuenbyParams general_chat_request_params(const model::CustomModel& model,
                                                                        std::string session_id,
                                                                        std::string message_id,
                                                                        const agent::AgentProvider* agent);
telemetry::AgentCodeCompRequestSuccessQuenbyParams general_chat_success_params(
    const model::CustomModel& model, std::string session_id, std::string message_id, const agent::AgentProvider* agent,
    std::chrono::nanoseconds elapsed);

// The inline-chat content cut to the window around its selection (lines `start_line` to
// `end_line`, 1-based) that fits `budget` characters (a line costs its length plus one); the lines
// above the window become empty lines, so the kept lines keep their numbers.
struct InlineChatCut {
    std::string content;
    std::size_t first = 0;  // the kept lines [first, last)
    std::size_t last = 0;
};
InlineChatCut truncate_inline_chat(std::string_view content, std::size_t start_line, std::size_t end_line,
                                   std::size_t budget = 50000);

}  // namespace corvo::chat
