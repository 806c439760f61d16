// The codec of the records of request_records.hpp, compiled once here (part 1).
#include "infrastructure/protocol/request_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::EnterpriseInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::UserInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::TerminalInfoItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::TerminalInfo);
