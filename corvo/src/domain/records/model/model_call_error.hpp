#pragma once
// The failure of a call to a model.

#include "infrastructure/http/http_error.hpp"

#include <cstdint>
#include <string>

namespace corvo::model {

struct ModelCallError {
    enum class Kind { system, remote_error, render_error, llm_client_error } kind = Kind::system;
    std::string text;                  // system, render_error; message of llm_client_error
    std::int32_t code = 0;             // llm_client_error
    http::HTTPRequestError remote;     // remote_error
    std::string remote_text;           // the HTTP client error's own text, for remote_error

    static ModelCallError of(Kind kind, std::string text, std::int32_t code = 0) {
        ModelCallError e;
        e.kind = kind;
        e.text = std::move(text);
        e.code = code;
        return e;
    }
};
// "system error: ...", "llm remote error: ...", "render error: ...", or the client error's message.
std::string model_call_error_text(const ModelCallError& error);

}  // namespace corvo::model
