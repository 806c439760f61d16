/*
 * Takes the system name from the environment, lower-cased and with "linux" for an empty or absent
 * value, and maps three known names to their display spelling.
 */
#include "domain/common/system_type.hpp"

#include "corvo/base/env.hpp"

#include <algorithm>
#include <cctype>

namespace corvo::common {

std::string system_type() {
    std::string value = base::env_or(base::env::system_type, "");
    if (value.empty()) return "linux";
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value;
}

std::string system_type_display() {
    std::string value = system_type();
    if (value == "linux") return "Linux";
    if (value == "macos") return "MacOS";
    if (value == "windows") return "Windows";
    return value;
}

}  // namespace corvo::common
