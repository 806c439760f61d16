#pragma once
// The language the assistant answers in: Japanese or Chinese when the user's text shows that
// script, otherwise the given or the default locale.

#include <optional>
#include <string>
#include <string_view>

namespace corvo::locale {

class LocaleService {
public:
    virtual ~LocaleService() = default;
    // With `use_given`: the given locale when present and not empty, else the default. Otherwise a
    // non-empty text decides: any kana gives "ja", else any CJK ideograph "zh-cn", else "en"; an
    // empty text gives the given locale or the default.
    virtual std::string get_locale(std::string_view text, std::string_view default_locale, bool use_given,
                                   const std::optional<std::string>& given_locale) const = 0;
};

class LocaleServiceImpl final : public LocaleService {
public:
    std::string get_locale(std::string_view text, std::string_view default_locale, bool use_given,
                           const std::optional<std::string>& given_locale) const override;
};

}  // namespace corvo::locale
