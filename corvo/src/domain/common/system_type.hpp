#pragma once
// The system the model is told its commands run on: one value for every tool description and
// prompt that names it.

#include <string_view>

namespace corvo::common {

inline constexpr std::string_view system_type = "linux";
// Its display form in the chat prompt's variables.
inline constexpr std::string_view system_type_display = "Linux";

}  // namespace corvo::common
