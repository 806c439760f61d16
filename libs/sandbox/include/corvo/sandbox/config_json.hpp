#pragma once

#include "corvo/sandbox/sandbox.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace corvo::sandbox {

// Two-space indented JSON, one key per line, "[]" and "{}" for empty containers, no final newline.
std::string to_pretty_json(const boost::json::value& value);

std::string config_to_json(const SandboxConfig& config);

// Reads a configuration file's text; the error is the reader's message.
std::expected<SandboxConfig, std::string> config_from_json(std::string_view text);

std::string_view permission_kind_name(PermissionKind kind);

}  // namespace corvo::sandbox
