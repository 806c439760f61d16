#pragma once
// The failure of a fast apply or of a search/replace fix.

#include <cstdint>
#include <string>

namespace corvo::apply {

struct ApplyError {
    enum class Kind {
        database,
        invalid_data,
        not_changed,
        model_response_content_empty,
        system,
        custom_error,
        file_too_large,
        fix_invalid_format,
    } kind = Kind::system;
    std::string message;
    std::int32_t code = 0;
};

}  // namespace corvo::apply
