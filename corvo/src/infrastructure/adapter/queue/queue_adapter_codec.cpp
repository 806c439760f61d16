// The codec of the records of queue_adapter.hpp, compiled once here.
#include "infrastructure/adapter/queue/queue_adapter.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::queue::JumpQueueTaskRequest);
