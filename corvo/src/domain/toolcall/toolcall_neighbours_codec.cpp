// The codec of the records of toolcall_neighbours.hpp, compiled once here.
#include "domain/toolcall/toolcall_neighbours.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::FileContentWithReal);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ProjectShallowMementoEntity);
