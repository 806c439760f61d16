// The codec of the records of render_input.hpp, compiled once here (part 2).
#include "domain/prompt/render_input.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::ChatTurn);
CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::History);
CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::ToolcallHistoryItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::RenderInput);
