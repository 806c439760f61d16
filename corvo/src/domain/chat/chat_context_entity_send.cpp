// The chat context entity's one path of every item to the IDE, its plain events and the done
// event, and the save of the turn context.

#include "domain/chat/chat_context_entity_impl.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace corvo::chat {

namespace asio = boost::asio;
namespace bj = boost::json;
using agent_v3::AgentType;
using chat_turn::ChatTurnStatus;

namespace {

std::string agent_type_text(AgentType type) { return json::to_text(json::encode(type)); }

bj::value status_value(ChatTurnStatus status) { return bj::value(chat_turn::status_text(status)); }

bj::value done_payload(ChatTurnStatus status) {
    bj::object o;
    o["status"] = status_value(status);
    return o;
}

}  // namespace

// ---- send path ----

asio::awaitable<void> ChatContextEntityImpl::send_to_frontend(ChatStreamItem item, std::string caller) {
    if (const auto* error = std::get_if<protocol::ErrorResponse>(&item)) {
        // A turn's failure was logged with its text as the turn finished; its item names only the code.
        const std::string shown =
            caller == "finish_error" ? fmt::format("code {}", error->code) : protocol::error_debug(*error);
        CORVO_LOG_INFO("[ChatContextEntity] send error to frontend: caller={}, agent_name={}, agent_type={}, error={}",
                       caller, f_.agent_provider->name(), agent_type_text(f_.agent_provider->agent_type()),
                       shown);
    }
    // Only a full channel is waited on, in a send of its own.
    if (f_.tx.offer(item) != base::SendStatus::full) co_return;
    co_await f_.tx.send(std::move(item));
}

asio::awaitable<void> ChatContextEntityImpl::send_event(std::string name, bj::value payload,
                                                       std::string caller) {
    ChatStreamItem item = ChatStreamEvent{std::string(name), std::move(payload)};
    co_await send_to_frontend(std::move(item), caller);
}

asio::awaitable<void> ChatContextEntityImpl::send_text_event(std::string name, std::string payload,
                                                            std::string caller) {
    ChatStreamItem item = ChatStreamEvent::of_text(std::move(name), std::move(payload));
    co_await send_to_frontend(std::move(item), caller);
}

asio::awaitable<void> ChatContextEntityImpl::send_done(ChatTurnStatus status) {
    co_await send_timing_events(false);
    bj::value sent = done_payload(status);
    co_await send_event("done", std::move(sent), "send_done");
}

// Called with the context's write side held, which also guards the text last stored.
asio::awaitable<void> ChatContextEntityImpl::save_turn_context(chat_turn::ChatTurnContext context,
                                                               std::string error_prefix) {
    std::string text = json::to_json_text(context);
    if (!f_.saved_turn_context->empty() && text == *f_.saved_turn_context) co_return;
    f_.saved_turn_context->clear();
    auto saved = co_await f_.chat_turn_service->update_turn_context(f_.turn_id, std::move(context));
    if (!saved) {
        CORVO_LOG_WARN("{}{}", error_prefix, saved.error());
        co_return;
    }
    *f_.saved_turn_context = std::move(text);
}

}  // namespace corvo::chat
