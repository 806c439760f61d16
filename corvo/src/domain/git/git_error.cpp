/*
 * Builds the three kinds of commit message failure and renders them as text; each builder fills
 * just the fields its kind uses and leaves the others at their defaults.
 */
#include "domain/git/git_error.hpp"

namespace corvo::git {

GitError GitError::llm_remote(std::int32_t code, std::string message) {
    GitError e;
    e.kind = Kind::llm_remote_error;
    e.code = code;
    e.message = std::move(message);
    return e;
}

GitError GitError::of_model(model::ModelCallError error) {
    GitError e;
    e.kind = Kind::model_error;
    e.model = std::move(error);
    return e;
}

GitError GitError::system(std::string message) {
    GitError e;
    e.kind = Kind::system_error;
    e.message = std::move(message);
    return e;
}

std::string GitError::text() const {
    switch (kind) {
        case Kind::llm_remote_error:
            // Code 993 with "stream timeout" reads "[Git] llm remote error, code: 993, message:
            // stream timeout".
            return "[Git] llm remote error, code: " + std::to_string(code) + ", message: " + message;
        case Kind::model_error: return "[Git] model error: " + model::model_call_error_text(model);
        case Kind::system_error: return "[Git] system error: " + message;
    }
    return message;
}

}  // namespace corvo::git
