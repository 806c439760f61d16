#include "domain/records/model/model_call_error_status.hpp"

namespace corvo::model {

protocol::ErrorResponse model_call_error_status(ModelCallError error) {
    using K = ModelCallError::Kind;
    switch (error.kind) {
        case K::system: return protocol::new_status(8000000, std::move(error.text));
        case K::remote_error: return protocol::new_status(error.remote.code, std::move(error.remote.message));
        case K::render_error: return protocol::new_status(8000001, "Render error: " + error.text);
        case K::llm_client_error: return protocol::new_status(error.code, std::move(error.text));
    }
    return protocol::new_status(2000000, std::move(error.text));
}

}  // namespace corvo::model
