#pragma once
// The system the model is told its commands run on: one setting for every prompt that names it.

#include <string>

namespace corvo::common {

// The setting in lower case: "linux" unless CORVO_SYSTEM_TYPE names another.
std::string system_type();
// Its display form in prompts: "Linux", "MacOS", "Windows", or the setting as written.
std::string system_type_display();

}  // namespace corvo::common
