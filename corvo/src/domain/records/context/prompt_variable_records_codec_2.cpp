// The codec of the records of prompt_variable_records.hpp, compiled once here (part 2).
#include "domain/records/context/prompt_variable_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context::FileVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Member);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::MethodInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ClassVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::MethodVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Variable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::UserInteractionContext);
