/*
 * Maps an error's kind to the text shown and the number reported; only a coded error reports its
 * own number.
 */
#include "infrastructure/llm_client/llm_client_error.hpp"

namespace corvo::llm_client {

std::string LlmClientError::display() const {
    switch (kind) {
        case Kind::request_failed: return "Failed to request service, please check the network and try again.";
        case Kind::message: return text;
        case Kind::custom_model_failure: return "Custom model returns failure " + text;
        case Kind::model_not_supported: return "provider not support this model, check your model name";
        case Kind::coded: return text;
    }
    // Reached only when kind holds none of the listed values, for example after a cast from an
    // integer; status_code ends the same way.
    return text;
}

std::int32_t LlmClientError::status_code() const {
    switch (kind) {
        case Kind::request_failed: return 997;
        case Kind::message: return 985;
        case Kind::custom_model_failure: return 992;
        case Kind::model_not_supported: return 984;
        case Kind::coded: return code;
    }
    return code;
}

}  // namespace corvo::llm_client
