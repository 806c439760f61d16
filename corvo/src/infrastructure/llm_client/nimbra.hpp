#pragma once
// The Nimbra cloud's reply to its context-create call: an error object whose code decides the
// connection test.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>

namespace corvo::llm_client {

struct NimbraError {
    std::string code;
    std::optional<std::string> message;
    std::optional<std::string> param;
    std::optional<std::string> type_;
};
CORVO_JSON_RECORD(NimbraError, (), (code, message, param, type_))

struct NimbraContextCreateResponse {
    NimbraError error;
};
CORVO_JSON_RECORD(NimbraContextCreateResponse, (), (error))

}  // namespace corvo::llm_client

CORVO_JSON_RECORD_EXTERN(corvo::llm_client::NimbraError);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::NimbraContextCreateResponse);
