#pragma once
// The error of the model client's calls: five kinds with fixed display texts and codes.

#include <cstdint>
#include <string>

namespace corvo::llm_client {

struct LlmClientError {
    enum class Kind {
        request_failed,        // ServiceUnavailable: 997
        message,               // Failure: the text, 985
        custom_model_failure,  // "Custom model returns failure " and the text, 992
        model_not_supported,   // 984
        coded,                 // the text and its own code
    } kind = Kind::message;
    std::string text;       // message, custom_model_failure, coded
    std::int32_t code = 0;  // coded

    std::string display() const;
    std::int32_t status_code() const;

    static LlmClientError service_unavailable() { return {Kind::request_failed, {}, 0}; }
    static LlmClientError failure(std::string text) { return {Kind::message, std::move(text), 0}; }
    static LlmClientError custom_model_failure(std::string text) {
        return {Kind::custom_model_failure, std::move(text), 0};
    }
    static LlmClientError model_not_supported() { return {Kind::model_not_supported, {}, 0}; }
    static LlmClientError coded_error(std::string text, std::int32_t code) { return {Kind::coded, std::move(text), code}; }
    bool operator==(const LlmClientError&) const = default;
};
using LLMClientError = LlmClientError;

inline std::int32_t error_code(const LLMClientError& e) { return e.status_code(); }

}  // namespace corvo::llm_client
