#pragma once

#include <boost/json/object.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::vemo_sandbox::standin {

// The folder where our sandbox-exec leaves the kernel's denial messages for our log to stream:
// "<TMPDIR or /tmp>/vemo-sandbox-kernel-log-<uid>", private to the user.
std::expected<std::filesystem::path, std::string> kernel_log_dir(bool create);

// A kernel message record in the shape `log stream --style json` prints.
boost::json::object kernel_record(std::string_view event_message, int pid);

// Publishes the records of one run as one complete file (written aside, then renamed in).
std::expected<void, std::string> publish_records(const std::vector<boost::json::object>& records);

// One condition of a log predicate: field, operator, value.
struct Condition {
    std::string field;
    std::string op;  // ==, !=, CONTAINS, BEGINSWITH, ENDSWITH
    std::string value;
};

// Conditions joined by AND.
std::expected<std::vector<Condition>, std::string> parse_predicate(std::string_view text);

bool matches(const std::vector<Condition>& predicate, const boost::json::object& record);

}  // namespace corvo::vemo_sandbox::standin
