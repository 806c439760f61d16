/*
 * Both overloads build an LLMRawChatError with no extra data, whatever the failure was. A code of
 * 0 counts as no code, so it is never passed on.
 */
#include "domain/agent_v3/llm_provider/error_conversion.hpp"

namespace corvo::agent_v3::llm_provider {

namespace le = framework::core::llm_error;

framework::core::LLMError to_llm_error(const model::ModelCallError& error) {
    using K = model::ModelCallError::Kind;
    switch (error.kind) {
        case K::llm_client_error: return le::LLMRawChatError{error.code, error.text, std::nullopt};
        case K::remote_error:
            // With remote code 0, remote.message alone is not used: the text below describes the
            // whole error.
            if (error.remote.code != 0) return le::LLMRawChatError{error.remote.code, error.remote.message, std::nullopt};
            return le::LLMRawChatError{8000000, model::model_call_error_text(error), std::nullopt};
        case K::render_error: return le::LLMRawChatError{8000001, model::model_call_error_text(error), std::nullopt};
        // Leaves for the return after the switch, which also takes any kind value not listed.
        case K::system: break;
    }
    return le::LLMRawChatError{8000000, model::model_call_error_text(error), std::nullopt};
}

framework::core::LLMError to_llm_error(const http::HTTPRequestError& error) {
    if (error.code != 0) return le::LLMRawChatError{error.code, error.message, std::nullopt};
    return le::LLMRawChatError{8000000, http::display_text(error), std::nullopt};
}

}  // namespace corvo::agent_v3::llm_provider
