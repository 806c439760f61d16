#pragma once
// A button offered with a usage notification.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>

namespace corvo::commercial {

struct NotifyButton {
    std::optional<std::uint64_t> action_type;
    std::optional<std::uint64_t> product_type;
};
CORVO_JSON_RECORD(NotifyButton, (), (action_type, product_type))
constexpr json::RecordOptions corvo_json_options(const NotifyButton*) { return {.null_for_absent = true}; }

}  // namespace corvo::commercial
