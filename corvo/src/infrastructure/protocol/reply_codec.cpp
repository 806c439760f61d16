// The codec of the records of reply.hpp, compiled once here.
#include "infrastructure/protocol/reply.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::ErrorResponse);
