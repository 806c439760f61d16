#pragma once
// Model service failures as the model client's error: a failure that carries a code and a message
// keeps both; any other becomes code 8000000 (8000001 for a render failure) with its text.

#include "domain/records/model/model_call_error.hpp"
#include "framework/core/error.hpp"
#include "infrastructure/http/http_error.hpp"

namespace corvo::agent_v3::llm_provider {

framework::core::LLMError to_llm_error(const model::ModelCallError& error);
// A failure of the reply stream's transport.
framework::core::LLMError to_llm_error(const http::HTTPRequestError& error);

}  // namespace corvo::agent_v3::llm_provider
