/*
 * Writes UTC times as text and reads them back from RFC 3339 form. The writers share
 * date_time_text, which knows no zone: its callers add the "Z" or the offset. parse_rfc3339 moves
 * a Reader once from left to right, checks the shape of the text first and the ranges of most
 * numbers after it, and returns the first error as a message. The JSON codec at the end hands that
 * message to its decode context.
 */
#include "infrastructure/util/utc_date_time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace corvo::util {

namespace chr = std::chrono;

namespace {

// Date, `separator`, time to the second, and a fraction only when it is not zero (3, 6 or 9 digits,
// the fewest that hold it exactly).
template <class Duration>
std::string date_time_text(chr::time_point<chr::system_clock, Duration> at, char separator) {
    // Rounding down, not toward zero, keeps the time of day from being negative before 1970: one
    // second before the epoch is 23:59:59 on 1969-12-31.
    auto day = chr::floor<chr::days>(at);
    chr::year_month_day ymd{day};
    chr::hh_mm_ss<chr::nanoseconds> tod{at - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                  unsigned(ymd.day()), separator, tod.hours().count(), tod.minutes().count(),
                                  tod.seconds().count());
    auto nanos = tod.subseconds().count();
    if (nanos != 0) {
        // Tried from the shortest form up: 500,000,000 ns gives ".500", and 1,500,000 ns gives
        // ".001500" because it is not a whole number of milliseconds.
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    return out;
}

}  // namespace

std::string to_rfc3339(UtcDateTime t) { return date_time_text(t.at, 'T') + 'Z'; }

std::string to_date_time_text(UtcDateTime t) { return date_time_text(t.at, 'T'); }

std::string to_local_display(UtcDateTime t) {
    std::time_t seconds = chr::system_clock::to_time_t(chr::floor<chr::seconds>(t.at));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    // Seconds east of UTC at this very moment, so daylight saving time is included when it
    // applies.
    long offset = tm.tm_gmtoff;
    // Shifting the time by the offset lets the UTC formatter print local clock time. The shift is
    // in whole seconds, so the fraction is unchanged.
    std::string out = date_time_text(t.at + chr::seconds(offset), ' ');
    char sign = offset < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a positive number: -19,800 gives
    // "-05:30".
    if (offset < 0) offset = -offset;
    out += fmt::format(" {}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
    // Some zones have offsets that are not whole minutes; the seconds are added only for them.
    if (offset % 60 != 0) out += fmt::format(":{:02}", offset % 60);
    return out;
}

namespace {

// A cursor over the text that reports failures as messages. It does not go back after a failure,
// so a caller has to give up on the first error.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    std::optional<char> peek() const {
        if (at_end()) return std::nullopt;
        return text_[pos_];
    }
    // Does not check for the end; call it only after peek has returned a character.
    void skip() { ++pos_; }

    // Exactly `count` decimal digits.
    std::expected<int, std::string> digits(int count) {
        // The callers ask for 2 or 4 digits, so the value cannot overflow an int.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end()) return std::unexpected("premature end of input");
            char c = text_[pos_];
            if (c < '0' || c > '9') return std::unexpected("input contains invalid characters");
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return value;
    }
    // One of the `allowed` characters; nothing to read when none is allowed.
    std::expected<void, std::string> expect(std::string_view allowed) {
        // Lets the year, which has no separator before it, go through the same loop as the other
        // fields.
        if (allowed.empty()) return {};
        if (at_end()) return std::unexpected("premature end of input");
        if (allowed.find(text_[pos_]) == std::string_view::npos)
            return std::unexpected("input contains invalid characters");
        ++pos_;
        return {};
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text) {
    Reader r(text);
    // year-month-day, "T", hour:minute:second: each number after its separator
    struct Field {
        std::string_view before;
        int digits;
    };
    // The date and the time may be parted by "T", "t" or a space. Widths are exact, so "2024-3-01"
    // fails at the second "-", where a digit of the month is due.
    static constexpr Field fields[] = {{"", 4}, {"-", 2}, {"-", 2}, {"Tt ", 2}, {":", 2}, {":", 2}};
    int value[std::size(fields)] = {};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (auto e = r.expect(fields[i].before); !e) return std::unexpected(e.error());
        auto d = r.digits(fields[i].digits);
        if (!d) return std::unexpected(d.error());
        value[i] = *d;
    }
    const auto [year, month, day, hour, minute, second] = value;

    std::int64_t nanos = 0;
    if (r.peek() == '.') {
        r.skip();
        int count = 0;
        // Each digit adds its place value in nanoseconds: ".25" is 200,000,000 + 50,000,000. After
        // nine digits the scale is 0, so further digits are read but cut off without rounding.
        std::int64_t scale = 100'000'000;
        while (auto c = r.peek()) {
            if (*c < '0' || *c > '9') break;
            nanos += (*c - '0') * scale;
            scale /= 10;
            ++count;
            r.skip();
        }
        // A point must be followed by at least one digit.
        if (count == 0) return std::unexpected("input contains invalid characters");
    }

    int offset_minutes = 0;
    auto zone = r.peek();
    if (!zone) return std::unexpected("premature end of input");
    if (*zone == 'Z' || *zone == 'z') {
        r.skip();
    } else if (*zone == '+' || *zone == '-') {
        r.skip();
        auto oh = r.digits(2);
        if (!oh) return std::unexpected(oh.error());
        if (auto e = r.expect(":"); !e) return std::unexpected(e.error());
        auto om = r.digits(2);
        if (!om) return std::unexpected(om.error());
        // Checked here because the two numbers are merged into one count of minutes next.
        if (*oh > 23 || *om > 59) return std::unexpected("input is out of range");
        offset_minutes = (*oh * 60 + *om) * (*zone == '-' ? -1 : 1);
    } else {
        return std::unexpected("input contains invalid characters");
    }
    if (!r.at_end()) return std::unexpected("trailing input");

    chr::year_month_day ymd{chr::year{year}, chr::month{unsigned(month)}, chr::day{unsigned(day)}};
    // ok() refuses dates that do not exist, such as February 30. A leap second written as 60 is
    // refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::unexpected("input is out of range");
    // The offset is subtracted to get UTC: 12:00 at +02:00 becomes 12 hours and -120 minutes,
    // which is 10:00. Negative minutes carry into the hour and the day by plain duration
    // arithmetic.
    auto at = chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute - offset_minutes} + chr::seconds{second} +
              chr::nanoseconds{nanos};
    return UtcDateTime{at};
}

std::string corvo_json_debug(const UtcDateTime& t) { return to_rfc3339(t); }

}  // namespace corvo::util

namespace corvo::json {

Result<util::UtcDateTime> Codec<util::UtcDateTime>::decode(const bj::value& v, DecodeContext& ctx) {
    // The type is tested first because get_string requires a value that holds a string.
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "a formatted date and time string"));
    auto parsed = util::parse_rfc3339(v.get_string());
    if (!parsed) return std::unexpected(ctx.error(parsed.error()));
    return *parsed;
}

}  // namespace corvo::json
