#include "domain/locale/locale_service.hpp"

#include "corvo/base/utf8.hpp"

#include <cstdint>

namespace corvo::locale {

namespace {

// The code point of UTF-8 text at `i`, moving `i` past it. The text is read twice where a whole
// decoded copy would take four times its size.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto step = base::utf8::step(s, i);
    i += step.length;
    return step.code_point;
}

template <class Pred>
bool any_code_point(std::string_view s, Pred pred) {
    for (std::size_t i = 0; i < s.size();)
        if (pred(next_code_point(s, i))) return true;
    return false;
}

std::string given_or_default(std::string_view default_locale, const std::optional<std::string>& given) {
    if (given && !given->empty()) return *given;
    return std::string(default_locale);
}

}  // namespace

std::string LocaleServiceImpl::get_locale(std::string_view text, std::string_view default_locale, bool use_given,
                                          const std::optional<std::string>& given_locale) const {
    if (use_given || text.empty()) return given_or_default(default_locale, given_locale);
    if (any_code_point(text, [](char32_t c) { return c >= 0x3040 && c <= 0x30ff; })) return "ja";
    if (any_code_point(text, [](char32_t c) { return (c >= 0x4e00 && c <= 0x9fa5) || (c >= 0x20000 && c <= 0x2a6df); }))
        return "zh-cn";
    return "en";
}

}  // namespace corvo::locale
