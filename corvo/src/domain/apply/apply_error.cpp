#include "domain/apply/apply_error.hpp"

#include "corvo/base/json_codec.hpp"

#include <fmt/format.h>

namespace corvo::apply {

std::string ApplyError::display() const {
    switch (kind) {
        case Kind::database: return "Database error: " + message;
        case Kind::invalid_data: return "Invalid data for " + entity + ": " + message;
        case Kind::not_changed: return "fast apply not changed";
        case Kind::model_response_content_empty: return "fast apply model returned empty result";
        case Kind::system: return "system error: " + message;
        case Kind::custom_error: return message;
        case Kind::file_too_large: return "File too large error: " + message;
        case Kind::fix_invalid_format: return "Fallback to search replace format error: " + message;
    }
    return message;
}

std::string_view ApplyError::variant_name() const {
    switch (kind) {
        case Kind::database: return "Database";
        case Kind::invalid_data: return "InvalidData";
        case Kind::not_changed: return "NotChanged";
        case Kind::model_response_content_empty: return "ModelResponseContentEmpty";
        case Kind::system: return "System";
        case Kind::custom_error: return "CustomError";
        case Kind::file_too_large: return "FileTooLarge";
        case Kind::fix_invalid_format: return "FixInvalidFormat";
    }
    return "System";
}

std::string ApplyError::debug_text() const {
    std::string quoted = json::debug_form(message);
    switch (kind) {
        case Kind::database:
            return fmt::format("Database {{ message: {}, source: {}, code: {} }}", quoted, quoted, code);
        case Kind::invalid_data:
            return fmt::format("InvalidData {{ entity: {}, message: {}, code: {} }}", json::debug_form(entity), quoted,
                               code);
        case Kind::not_changed:
        case Kind::model_response_content_empty: return std::string(variant_name());
        case Kind::custom_error: return fmt::format("CustomError {{ message: {}, code: {} }}", quoted, code);
        case Kind::system:
        case Kind::file_too_large:
        case Kind::fix_invalid_format: return fmt::format("{}({})", variant_name(), quoted);
    }
    return quoted;
}

}  // namespace corvo::apply
