#include "infrastructure/adapter/ide_command/command_log_text.hpp"

#include "corvo/base/json_text.hpp"

namespace corvo::ide_command {

std::string loggable_json(const boost::json::value& value, std::size_t max_bytes) {
    return base::cut_for_log(base::redact_secrets(json::to_text(value)), max_bytes);
}

std::string loggable_json_text(std::string_view text, std::size_t max_bytes) {
    return base::cut_for_log(base::redact_secrets(text), max_bytes);
}

}  // namespace corvo::ide_command
