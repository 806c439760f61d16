#pragma once
// A status crossing a service boundary: a code and a message.

#include <cstdint>
#include <string>

namespace corvo::base {

struct Status {
    std::int32_t code = 0;
    std::string message;
};

// An I/O-style error of the transports: a kind and a text.
enum class IoErrorKind { broken_pipe, invalid_data, invalid_input, other };

struct IoError {
    IoErrorKind kind = IoErrorKind::other;
    std::string message;
};

}  // namespace corvo::base
