#pragma once
// An instant in UTC with nanosecond precision, written and read as RFC 3339 text
// ("2024-05-01T08:30:00Z", "2024-05-01T08:30:00.250Z").

#include "corvo/base/json_codec.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::util {

struct UtcDateTime {
    std::chrono::sys_time<std::chrono::nanoseconds> at{};

    static UtcDateTime now() { return {std::chrono::system_clock::now()}; }
    friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

// Date, "T", time to the second, a fraction only when it is not zero (3, 6 or 9 digits, the
// fewest that hold it exactly), "Z".
std::string to_rfc3339(UtcDateTime t);

// The same without the zone: date, "T", time to the second, the fraction as above.
std::string to_date_time_text(UtcDateTime t);

// The local date and time: "2024-05-01 10:30:00.250 +02:00", the fraction as above, then the local
// offset from UTC (with ":SS" when it has seconds).
std::string to_local_display(UtcDateTime t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; the error is a short reason.
std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

// The debug form is the RFC 3339 text without quotes.
std::string corvo_json_debug(const UtcDateTime& t);

}  // namespace corvo::util

namespace corvo::json {

template <>
struct Codec<util::UtcDateTime> {
    static Result<util::UtcDateTime> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const util::UtcDateTime& t) { return bj::value(util::to_rfc3339(t)); }
};

}  // namespace corvo::json
