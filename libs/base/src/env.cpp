#include "corvo/base/env.hpp"

#include "corvo/base/json_text.hpp"

#include <cstdlib>

namespace corvo::base {

std::optional<std::string> read_env_var(EnvVar var) {
    std::string name(var.name);
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    std::string text(v);
    if (!json::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string env_or(EnvVar var, std::string_view fallback) {
    auto v = read_env_var(var);
    return v ? *v : std::string(fallback);
}

}  // namespace corvo::base
