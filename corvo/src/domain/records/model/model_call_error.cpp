#include "domain/records/model/model_call_error.hpp"

namespace corvo::model {

std::string model_call_error_text(const ModelCallError& error) {
    using K = ModelCallError::Kind;
    switch (error.kind) {
        case K::system: return "system error: " + error.text;
        case K::remote_error: return "llm remote error: " + error.remote_text;
        case K::render_error: return "render error: " + error.text;
        case K::llm_client_error: return error.text;
    }
    return error.text;
}

}  // namespace corvo::model
