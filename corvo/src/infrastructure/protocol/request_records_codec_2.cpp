// The codec of the records of request_records.hpp, compiled once here (part 2).
#include "infrastructure/protocol/request_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::ContentSecurityRuleDetailDto);
CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::ContentSecurityRuleDto);
CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::ClientInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::protocol::Request);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::protocol::ClientInfo, ClientInfo);
