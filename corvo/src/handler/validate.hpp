#pragma once
// Request data validation: decode a request's data into its typed request, then run the
// record's field rules. Every failure is a 1010001 status.

#include "handler/reply.hpp"

#include <string>
#include <utility>
#include <vector>

namespace corvo::handler {

struct FieldError {
    std::string code;                                    // the rule, for example "length"
    std::optional<std::string> message;                  // a rule's own message
    std::vector<std::pair<std::string, bj::value>> params;
};

// Failures of the field rules of one record, per field path ("a", "a.b", "list[0].b").
class FieldErrors {
public:
    void add(std::string field, FieldError error);
    bool empty() const { return fields_.empty(); }
    std::string text() const;

private:
    std::vector<std::pair<std::string, std::vector<FieldError>>> fields_;
};

// Rule "length" with "min": counts Unicode scalar values of a text, elements of a list. A failure
// carries `message` in place of the rule's parameters when one is given. An optional value is
// checked only when present.
void check_length_min(FieldErrors& errors, std::string field, const std::string& value, std::size_t min,
                      std::optional<std::string> message = std::nullopt);
void check_length_min(FieldErrors& errors, std::string field, const std::vector<std::string>& value, std::size_t min,
                      std::optional<std::string> message = std::nullopt);
void check_length_min(FieldErrors& errors, std::string field, const std::optional<std::string>& value, std::size_t min);
void check_length_min(FieldErrors& errors, std::string field, const std::optional<std::vector<std::string>>& value,
                      std::size_t min);
// Rule "length" with "min" and "max" on the Unicode scalar values of a text; a failure carries
// `message` in place of the rule's parameters when one is given.
void check_length_range(FieldErrors& errors, std::string field, const std::string& value, std::size_t min,
                        std::size_t max, std::optional<std::string> message = std::nullopt);
// Rule "length" with "min" and "max" on the elements of a list.
void check_length_range(FieldErrors& errors, std::string field, const std::vector<std::string>& value, std::size_t min,
                        std::size_t max);

// Debug form of a JSON value: Null, Bool(true), Number(1), String("a"), Array [..], Object {..}.
std::string value_debug(const bj::value& v);

namespace detail {
struct DtoText {
    std::string_view given;
    std::optional<std::string> repaired;  // the text with its broken surrogate escapes repaired, if it had any
    json::StrictParse parsed;
    std::string_view text() const { return repaired ? std::string_view(*repaired) : given; }  // as parsed
};
// Repairs broken surrogate escapes and parses the text strictly; on failure the message carries the
// place as " at line L column C".
std::expected<DtoText, std::string> parse_for_dto(std::string_view text);
// The text of a decode failure of `text` with its place as " at line L column C": just past the value,
// key or element where a reader of the text stops. An array with elements too many is reported as
// "trailing characters" at the first of them.
std::string text_decode_error(std::string_view text, const json::DecodeError& error);
}  // namespace detail

namespace detail {
// The record decoded from a request's data, each failure as its 1010001 status. The record is
// built in the result that is returned: a chat's request carries megabytes of text.
template <class T>
std::expected<T, ErrorResponse> decode_dto(const bj::value& data) {
    if (!data.is_string()) {
        auto decoded = json::from_value<T>(data);
        if (!decoded)
            return std::unexpected(
                ErrorResponse{1010001, "Validate data failed, invalid json: " + decoded.error().message, {}});
        return std::move(*decoded);
    }
    std::string_view s = data.get_string();
    if (s.empty()) return std::unexpected(ErrorResponse{1010001, "Validate data failed, data is empty", {}});
    auto parsed = parse_for_dto(s);
    if (!parsed)
        return std::unexpected(ErrorResponse{1010001, "Validate data failed, invalid json: " + parsed.error(), {}});
    auto ctx = json::DecodeContext::of_text(parsed->parsed);
    auto decoded = json::decode<T>(parsed->parsed.value, ctx);
    if (!decoded)
        return std::unexpected(ErrorResponse{
            1010001, "Validate data failed, invalid json: " + text_decode_error(parsed->text(), decoded.error()), {}});
    return std::move(*decoded);
}
}  // namespace detail

// A record offers its rules through an ADL-found `void corvo_validate_fields(const T&, FieldErrors&)`;
// a record without one always passes.
template <class T>
std::expected<T, ErrorResponse> validate_dto(const bj::value& data) {
    std::expected<T, ErrorResponse> out = detail::decode_dto<T>(data);
    if constexpr (requires(const T& t, FieldErrors& e) { corvo_validate_fields(t, e); }) {
        if (out) {
            FieldErrors errors;
            corvo_validate_fields(*out, errors);
            if (!errors.empty())
                out = std::unexpected(ErrorResponse{1010001, "Validating data failed: " + errors.text(), {}});
        }
    }
    return out;
}

}  // namespace corvo::handler
