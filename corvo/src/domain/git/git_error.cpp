#include "domain/git/git_service.hpp"

#include "corvo/base/log.hpp"

namespace corvo::git {

std::string GitError::text() const {
    if (kind == Kind::llm_remote_error)
        return "llm remote error, code: " + std::to_string(code) + ", message: " + message;
    return message;
}

handler::ErrorResponse git_error_to_status(GitError error) {
    CORVO_LOG_ERROR("[chat error] {}", error.text());
    if (error.kind == GitError::Kind::llm_remote_error) return handler::new_status(error.code, std::move(error.message));
    return handler::new_status(2000000, error.text());
}

}  // namespace corvo::git
