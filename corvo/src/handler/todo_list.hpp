#pragma once
// The handler of service "todo_list": a session's current todo list, clearing it, and whether the
// feature is on.

#include "domain/records/chat/session_reply_records.hpp"
#include "handler/service_handler.hpp"

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>

namespace corvo::handler {

struct GetCurrentTodoListBySessionRequest {
    std::string session_id;
};
CORVO_JSON_RECORD(GetCurrentTodoListBySessionRequest, (), (session_id))

struct ClearSessionLastMessageTodoItemsRequest {
    std::string session_id;
};
CORVO_JSON_RECORD(ClearSessionLastMessageTodoItemsRequest, (), (session_id))

struct GetCurrentTodoListBySessionResponse {
    std::optional<chat::TodoList> todo_list;
};
CORVO_JSON_RECORD(GetCurrentTodoListBySessionResponse, (), (todo_list))
constexpr json::RecordOptions corvo_json_options(const GetCurrentTodoListBySessionResponse*) {
    return chat::written_with_nulls;
}

struct ClearSessionLastMessageTodoItemsResponse {
    bool success = true;
};
CORVO_JSON_RECORD(ClearSessionLastMessageTodoItemsResponse, (), (success))

struct GetTodoListFeatureStatusResponse {
    bool enabled = false;
};
CORVO_JSON_RECORD(GetTodoListFeatureStatusResponse, (), (enabled))

class TodoListHandlerImpl final : public TodoListHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler

CORVO_JSON_RECORD_EXTERN(corvo::handler::GetCurrentTodoListBySessionRequest);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ClearSessionLastMessageTodoItemsRequest);
CORVO_JSON_RECORD_EXTERN(corvo::handler::GetCurrentTodoListBySessionResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ClearSessionLastMessageTodoItemsResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::GetTodoListFeatureStatusResponse);
