#pragma once
// The failure of a fast apply or of a search/replace fix.

#include <cstdint>
#include <string>
#include <string_view>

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
    std::int32_t code = 0;  // database (5000), invalid_data (400), custom_error: its own code
    std::string entity;     // invalid_data

    static ApplyError of(Kind kind, std::string text = {}, std::int32_t code = 0, std::string entity = {}) {
        ApplyError e;
        e.kind = kind;
        e.message = std::move(text);
        e.code = code;
        e.entity = std::move(entity);
        return e;
    }
    static ApplyError system(std::string text) { return of(Kind::system, std::move(text)); }
    static ApplyError database(std::string text) { return of(Kind::database, std::move(text), 5000); }
    static ApplyError invalid_data(std::string entity, std::string text, std::int32_t code) {
        return of(Kind::invalid_data, std::move(text), code, std::move(entity));
    }
    static ApplyError custom(std::string text, std::int32_t code) { return of(Kind::custom_error, std::move(text), code); }
    static ApplyError not_changed() { return of(Kind::not_changed); }
    static ApplyError content_empty() { return of(Kind::model_response_content_empty); }
    static ApplyError file_too_large(std::string text) { return of(Kind::file_too_large, std::move(text)); }
    static ApplyError fix_invalid_format(std::string text) { return of(Kind::fix_invalid_format, std::move(text)); }

    // "system error: x", "fast apply not changed", ...
    std::string display() const;
    // The variant's name: "NotChanged", "System", ... (the failed reason of apply events).
    std::string_view variant_name() const;
    // The variant with its fields: `System("x")`, `CustomError { message: "m", code: 7 }`.
    std::string debug_text() const;
};

}  // namespace corvo::apply
