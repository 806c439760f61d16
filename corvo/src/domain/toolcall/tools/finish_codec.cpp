// The codec of the records of finish.hpp, compiled once here.
#include "domain/toolcall/tools/finish.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::FinishToolData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::FinishTaskContent);
