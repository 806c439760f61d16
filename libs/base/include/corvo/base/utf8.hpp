#pragma once
// The one UTF-8 decoder of the code base. `step` reads the code point at an offset; the helpers below
// are built on it. Well-formed means the shortest form of a Unicode scalar value: overlong forms,
// surrogates (U+D800..U+DFFF), values above U+10FFFF, stray continuation bytes and sequences cut
// short are all bad bytes, read as the caller's `Bad` policy says.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::base::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// What a step makes of bytes that do not start a well-formed sequence.
enum class Bad {
    // U+FFFD over the longest start of a sequence that could still have been well formed (at least
    // one byte): "\xE2\x82" is one U+FFFD, "\xC0\x80" two.
    subpart,
    // U+FFFD over one byte.
    byte,
};

struct Step {
    char32_t code_point = 0;
    std::size_t length = 0;  // 0 only at or past the end of the text
    bool valid = false;
};

// The code point that starts at byte `at`.
Step step(std::string_view text, std::size_t at, Bad bad = Bad::subpart) noexcept;

inline bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the longest well-formed prefix: the offset of the first bad byte, or the size.
std::size_t valid_prefix(std::string_view text) noexcept;
inline bool is_valid(std::string_view text) noexcept { return valid_prefix(text) == text.size(); }
// Copies `n` bytes to `out` and says whether all of them are ASCII (then they are well-formed), in
// the one pass of the copy.
bool copy_checking_ascii(char* out, const char* in, std::size_t n) noexcept;

// The first bad stretch of a text: its offset, its length as `Bad::subpart` reads it, and whether
// it is a character cut short by the end of the text.
struct Fault {
    std::size_t at = 0;
    std::size_t length = 0;
    bool cut_short = false;
};
std::optional<Fault> first_fault(std::string_view text) noexcept;

// The last offset at or before `at` that is not inside a character (`at` past the end is the size).
std::size_t floor_boundary(std::string_view text, std::size_t at) noexcept;
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
inline std::string_view cut(std::string_view text, std::size_t max_bytes) noexcept {
    return text.substr(0, floor_boundary(text, max_bytes));
}

// The text less a character cut short by its end (the tail of bytes cut at a limit).
std::string_view whole_characters(std::string_view text) noexcept;

// The first `count` characters (steps) of a text.
std::string_view first_chars(std::string_view text, std::size_t count, Bad bad = Bad::subpart) noexcept;

// The text with every bad stretch replaced by U+FFFD, stretches cut as `bad` says.
std::string sanitize(std::string_view text, Bad bad = Bad::subpart);
// The code points of a text, bad bytes read as `bad` says.
std::u32string decode(std::string_view text, Bad bad = Bad::subpart);
// The number of steps over a text.
std::size_t count(std::string_view text, Bad bad = Bad::subpart) noexcept;

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is written as U+FFFD.
void append(std::string& out, char32_t cp);
std::string encode(std::u32string_view code_points);

}  // namespace corvo::base::utf8
