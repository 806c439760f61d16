// The codec of the records of render_input.hpp, compiled once here (part 1).
#include "domain/prompt/render_input.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::Message);
CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::UserInput);
CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::CodeChange);
CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::AssistantResponseExtra);
