// The codec of the records of task_control.hpp, compiled once here.
#include "framework/core/task_control.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::ExtraChatParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::MessageQueueEntry);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::task_message::DelQuery);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::task_message::SystemReminderInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::InputEvent);
