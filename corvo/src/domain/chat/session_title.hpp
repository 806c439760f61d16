#pragma once
// The title of a chat session: a one-shot model call over the user's message, written back into
// the session store; and the background task that gives a new session its title, with its two
// analytics events.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/telemetry/quenby.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/shared_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::chat_session {
class ChatSessionService;
}
namespace corvo::model {
class ModelService;
}

namespace corvo::chat {

struct SessionTitleRequest {
    std::string session_id;
    std::string user_message;
    std::optional<std::string> message_id;
};

struct AgentSessionTitleRequestQuenbyParams {
    std::string window_id;
    std::string workspace_id;
    std::string session_id;
    std::uint32_t chat_mode = 0;
};
CORVO_JSON_RECORD(AgentSessionTitleRequestQuenbyParams, (), (window_id, workspace_id, session_id, chat_mode))

struct AgentSessionTitleSuccessQuenbyParams {
    std::string window_id;
    std::string workspace_id;
    std::string session_id;
    std::uint32_t chat_mode = 0;
    double duration = 0;  // seconds
    std::string title;
};
CORVO_JSON_RECORD(AgentSessionTitleSuccessQuenbyParams, (),
                  (window_id, workspace_id, session_id, chat_mode, duration, title))

// Reports one analytics event with the JSON text of its parameters.
using SessionTitleReport =
    std::function<void(const AgentContext& context, telemetry::QuenbyEventKind kind, std::string params_text)>;
// Through the process-wide analytics collector.
SessionTitleReport quenby_session_title_report();

struct SessionTitleServices {
    std::shared_ptr<chat_session::ChatSessionService> sessions;
    std::shared_ptr<model::ModelService> models;
    model::SharedModelManager* model_manager = nullptr;
    SessionTitleReport report;
};

// Asks the model for the title and stores it; the title, or a `System` error of the model call, or
// the `ChatSession` error of the write-back.
boost::asio::awaitable<std::expected<std::string, ChatServiceError>> generate_session_title(
    SessionTitleServices services, AgentContext context, SessionTitleRequest request);

// Titles a session that has none yet; failures end in the log.
boost::asio::awaitable<void> session_title_task(SessionTitleServices services, AgentContext context,
                                                std::string session_id, base::SharedValue<std::string> user_message,
                                                std::string message_id);

// The text without leading and trailing white space (Unicode white space included).
std::string trim_unicode_space(std::string_view text);

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::AgentSessionTitleRequestQuenbyParams);
CORVO_JSON_RECORD_EXTERN(corvo::chat::AgentSessionTitleSuccessQuenbyParams);
