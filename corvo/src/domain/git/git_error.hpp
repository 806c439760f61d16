#pragma once
// The failure of a commit message generation: returned when it cannot start, or sent as the last
// item of its stream.

#include "domain/records/model/model_call_error.hpp"

#include <cstdint>
#include <string>

namespace corvo::git {

struct GitError {
    enum class Kind {
        llm_remote_error,  // the model stream went silent: `code` and `message`
        model_error,       // the model call failed, or its stream did: `model`
        system_error,      // the prompt could not be rendered: `message`
    } kind = Kind::system_error;
    std::int32_t code = 0;
    std::string message;
    model::ModelCallError model;

    static GitError llm_remote(std::int32_t code, std::string message);
    static GitError of_model(model::ModelCallError error);
    static GitError system(std::string message);

    // "[Git] llm remote error, code: <code>, message: <message>", "[Git] model error: <model call
    // error text>" or "[Git] system error: <message>".
    std::string text() const;
};

}  // namespace corvo::git
