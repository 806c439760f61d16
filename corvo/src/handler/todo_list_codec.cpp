// The codec of the records of todo_list.hpp, compiled once here.
#include "handler/todo_list.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetCurrentTodoListBySessionRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ClearSessionLastMessageTodoItemsRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetCurrentTodoListBySessionResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ClearSessionLastMessageTodoItemsResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetTodoListFeatureStatusResponse);
