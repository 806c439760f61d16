#pragma once
// The failure of a call to the IDE's manager service, in the four classes its callers tell apart.

#include <cstdint>
#include <map>
#include <string>

namespace corvo::rpc {

// Kinds of a protocol error, as the Thrift standard numbers them.
enum class ProtocolErrorKind : std::int32_t {
    unknown = 0,
    invalid_data = 1,
    negative_size = 2,
    size_limit = 3,
    bad_version = 4,
    not_implemented = 5,
    depth_limit = 6,
};

// Types of an application exception, as the Thrift standard numbers them.
enum class ApplicationErrorType : std::int32_t {
    unknown = 0,
    unknown_method = 1,
    invalid_message_type = 2,
    wrong_method_name = 3,
    bad_sequence_id = 4,
    missing_result = 5,
};

struct ThriftError {
    enum class Class { application, business, transport, protocol };

    Class error_class = Class::protocol;
    // The protocol error's kind, the application exception's type, or the business status code.
    std::int32_t code = 0;
    std::string message;
    // The business status's extra entries.
    std::map<std::string, std::string> extra;
    // Set by the message readers when the bytes ran out before the value was complete: a reader of
    // a stream then waits for more bytes, a reader of a whole frame fails.
    bool incomplete = false;

    static ThriftError protocol(ProtocolErrorKind kind, std::string message);
    static ThriftError application(std::int32_t type, std::string message);
    static ThriftError application(ApplicationErrorType type, std::string message);
    static ThriftError transport(std::string message);
    static ThriftError business(std::int32_t status_code, std::string message, std::map<std::string, std::string> extra);

    // "protocol exception: ...", "application exception: ...", "transport exception: ..." or
    // "biz error: status_code: 7, status_message: m, extra: {\"k\": \"v\"}".
    std::string text() const;
};

}  // namespace corvo::rpc
