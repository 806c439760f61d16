#include "domain/git/git_error.hpp"

namespace corvo::git {

std::string GitError::text() const {
    if (kind == Kind::llm_remote_error)
        return "llm remote error, code: " + std::to_string(code) + ", message: " + message;
    return message;
}

}  // namespace corvo::git
