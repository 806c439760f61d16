#pragma once
// A text that the record codec reads and writes exactly as a string, holding its quoted JSON form
// beside it, so that a long text sent in many requests (a tool's parameter schema) is escaped once
// rather than at every write. Copies share both forms.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvo::base {

class QuotedText {
public:
    QuotedText() = default;
    template <class S>
        requires(!std::same_as<std::remove_cvref_t<S>, QuotedText> && std::constructible_from<std::string, S &&>)
    QuotedText(S&& text) : held_(make(std::string(std::forward<S>(text)))) {}

    const std::string& text() const { return held_ ? held_->text : empty().text; }
    operator const std::string&() const { return text(); }
    // The text as a JSON string, quotes included: the bytes the record writers write for it.
    const std::string& quoted() const { return held_ ? held_->quoted : empty().quoted; }

    friend bool operator==(const QuotedText& a, const QuotedText& b) { return a.text() == b.text(); }
    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    friend bool operator==(const QuotedText& a, const S& b) {
        return a.text() == std::string_view(b);
    }

private:
    struct Held {
        std::string text;
        std::string quoted;
    };
    static std::shared_ptr<const Held> make(std::string text) {
        auto held = std::make_shared<Held>();
        json::append_quoted(held->quoted, text);
        held->text = std::move(text);
        return held;
    }
    static const Held& empty() {
        static const Held held{std::string(), std::string("\"\"")};
        return held;
    }

    std::shared_ptr<const Held> held_;  // null for the empty text
};

inline std::string corvo_json_debug(const QuotedText& v) { return json::debug_form(v.text()); }

}  // namespace corvo::base

namespace corvo::json {

template <>
struct Codec<base::QuotedText> {
    static Result<base::QuotedText> decode(const bj::value& v, DecodeContext& ctx) {
        auto r = Codec<std::string>::decode(v, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        return base::QuotedText(std::move(*r));
    }
    static bj::value encode(const base::QuotedText& v) { return Codec<std::string>::encode(v.text()); }
};

}  // namespace corvo::json
