#pragma once
// The failure of a commit message generation.

#include <cstdint>
#include <string>

namespace corvo::git {

struct GitError {
    enum class Kind { llm_remote_error, system } kind = Kind::system;
    std::int32_t code = 0;  // llm_remote_error
    std::string message;

    std::string text() const;  // "llm remote error, code: .., message: ..", or the message
};

}  // namespace corvo::git
