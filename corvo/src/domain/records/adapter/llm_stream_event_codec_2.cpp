// The codec of the records of llm_stream_event.hpp, compiled once here (part 2).
#include "domain/records/adapter/llm_stream_event.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::QueueContinueEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TurnCompletionEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TaskCreatedEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ThoughtEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::MissingHistoryEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::HistoryEvent);
// Uses the hand-written `ContextKind` codec, whose bodies are in llm_stream_event.cpp, so that
// file has to be linked too.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RequiredContextEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ObtainContextEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::SubAgentCreateEvent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::AgentIdleEvent);
// The element type of `AgentStatusEvent::agents`; it needs its own instantiation although it is
// never a stream event by itself.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::AgentStatusItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::AgentStatusEvent);
