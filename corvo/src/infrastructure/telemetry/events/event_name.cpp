/*
 * Event names are turned into texts and back through one table expanded from the same list as the
 * enum, so an enumerator's value is its index; any other name is kept as its own string.
 */
#include "infrastructure/telemetry/events/event_name.hpp"

#include <array>

namespace corvo::telemetry {
namespace {

constexpr std::array<std::string_view, drelm_name_count> name_texts = {
#define CORVO_DRELM_NAME_TEXT(id, text) text,
    CORVO_DRELM_EVENT_NAMES(CORVO_DRELM_NAME_TEXT)
#undef CORVO_DRELM_NAME_TEXT
};

}  // namespace

// The index is unchecked, so name must be a listed enumerator.
std::string_view drelm_name_text(DrelmName name) { return name_texts[static_cast<std::size_t>(name)]; }

std::optional<DrelmEventName> DrelmEventName::parse(std::string_view text) {
    for (std::size_t i = 0; i < name_texts.size(); ++i)
        if (name_texts[i] == text) return DrelmEventName(static_cast<DrelmName>(i));
    return std::nullopt;
}

std::string_view DrelmEventName::text() const {
    if (const auto* n = std::get_if<DrelmName>(&value_)) return drelm_name_text(*n);
    return std::get<std::string>(value_);
}

std::optional<DrelmName> DrelmEventName::named() const {
    if (const auto* n = std::get_if<DrelmName>(&value_)) return *n;
    return std::nullopt;
}

}  // namespace corvo::telemetry
