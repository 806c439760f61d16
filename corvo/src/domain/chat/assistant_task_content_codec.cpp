// The codec of the records of assistant_task_content.hpp, compiled once here.
#include "domain/chat/assistant_task_content.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatAssistantTaskContent);
