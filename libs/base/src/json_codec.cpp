/*
 * Supports the decoding and encoding of JSON records: it words decode errors, decides which keys
 * hold credentials, converts names between spellings and writes values out. The error builders
 * describe the offending value by its kind and content, and reduce it to its kind inside a secret.
 * Lookups on the decode context compare its current path with findings that were recorded while
 * the text was parsed. Masked output joins the key test here to the general text writer.
 */
#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serializer.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace corvo::json {

// Gives the first repeated key recorded for the object at the current path that is also among
// `keys`. The result points into the context's list, so it must not outlive that list; null means
// no list or no match.
const std::string* DecodeContext::duplicate_here(std::span<const std::string_view> keys) const {
    if (!duplicates_) return nullptr;
    for (const auto& d : *duplicates_) {
        if (d.path != path()) continue;
        for (auto k : keys)
            if (k == d.key) return &d.key;
    }
    return nullptr;
}

// A number too wide for 64 bits reaches the value as a double, so its exact digits come from the
// parser's record, matched by path. Without text behind the value there is nothing to look up.
const std::string* DecodeContext::wide_integer_here() const {
    if (!wide_integers_ || !from_text_) return nullptr;
    for (const auto& w : *wide_integers_)
        if (w.path == path()) return &w.text;
    return nullptr;
}

// With `masked` set only the kind shows: the integer 42 becomes "integer `***`", while unmasked it
// reads "integer `42`". Null, sequences and maps read the same both ways, as their wording carries
// no content.
std::string unexpected_of(const bj::value& v, bool masked) {
    if (masked) {
        switch (v.kind()) {
            case bj::kind::null: return "null";
            case bj::kind::bool_: return "boolean `***`";
            case bj::kind::int64:
            case bj::kind::uint64: return "integer `***`";
            case bj::kind::double_: return "floating point `***`";
            case bj::kind::string: return "string \"***\"";
            case bj::kind::array: return "sequence";
            case bj::kind::object: return "map";
        }
    }
    switch (v.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case bj::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
        case bj::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
        case bj::kind::double_: {
            std::string t = to_text(v);
            return "floating point `" + t + "`";
        }
        case bj::kind::string: return "string " + debug_quoted(v.get_string());
        case bj::kind::array: return "sequence";
        case bj::kind::object: return "map";
    }
    return "value";
}

DecodeError invalid_type(const DecodeContext& ctx, const bj::value& v, std::string_view expected) {
    return ctx.error("invalid type: " + unexpected_of(v, ctx.in_secret()) + ", expected " + std::string(expected));
}

DecodeError invalid_value(const DecodeContext& ctx, const bj::value& v, std::string_view expected) {
    return ctx.error("invalid value: " + unexpected_of(v, ctx.in_secret()) + ", expected " + std::string(expected));
}

DecodeError too_many_elements(const DecodeContext& ctx, std::size_t found, std::size_t taken) {
    DecodeError e = ctx.error("invalid length " + std::to_string(found) + ", expected fewer elements in array");
    // Elements 0 to taken - 1 were used, so `taken` is itself the index of the first one too many.
    e.first_excess = taken;
    return e;
}

namespace {

// The C locale's classes, without a call per character.
constexpr bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_alnum(char c) { return ascii_upper(c) || ascii_lower(c) || ascii_digit(c); }
constexpr char ascii_to_lower(char c) { return ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Counts and limits of model tokens ("max_token") are not credentials.
bool is_measure_word(std::string_view word) {
    static constexpr std::string_view measures[] = {"max", "min", "total", "num", "count", "limit"};
    // The listed words are three to five letters long, so other lengths are turned away without
    // comparing. A word added to the list outside that range would never match.
    if (word.size() < 3 || word.size() > 5) return false;
    for (auto m : measures)
        if (word == m) return true;
    return false;
}

}  // namespace

bool is_secret_key(std::string_view key) {
    // Names that end in one of these hold a credential ("session_token", "clientSecret",
    // "x-api-key", "Set-Cookie", "proxy_authorization").
    static constexpr std::string_view endings[] = {
        "token",      "secret",      "password",   "passwd",    "passphrase", "authorization",
        "cookie",     "cookies",     "credential", "credentials", "apikey",   "appkey",
        "privatekey", "secretkey",   "accesskey",  "servicerolekey",
    };
    // Whole last words that are credentials on their own.
    static constexpr std::string_view short_names[] = {"ak", "sk", "pwd"};

    // The key's letters and digits lower-cased, split into words at anything but letters and
    // digits and where a lower-case letter or digit meets an upper-case one ("refreshToken",
    // "x-api-key", "SESSION_TOKEN"); a measure among the words decides at once.
    char inline_text[64];
    std::string long_text;
    char* text = inline_text;
    // Each character of the key adds at most one to the text, so a buffer of the key's size cannot
    // overflow; only keys over 64 characters need the heap.
    if (key.size() > sizeof inline_text) {
        long_text.resize(key.size());
        text = long_text.data();
    }
    std::size_t size = 0;
    std::size_t word = 0;
    bool any_word = false;
    char prev = 0;
    for (char c : key) {
        if (!ascii_alnum(c)) {
            // A separator makes the next letter or digit start a new word, whatever its case.
            prev = 0;
            continue;
        }
        if (prev == 0 || (ascii_upper(c) && (ascii_lower(prev) || ascii_digit(prev)))) {
            // A word's end is known only when the next one begins, so the finished word is tested
            // here and the last one after the loop. For "max_token", "max" is tested at the "t"
            // and the key is not secret; "token_count" is settled by the later test.
            if (any_word && is_measure_word(std::string_view(text + word, size - word))) return false;
            word = size;
            any_word = true;
        }
        text[size++] = ascii_to_lower(c);
        prev = c;
    }
    if (!any_word) return false;
    // Endings are compared with all words run together, so "x-api-key" becomes "xapikey" and ends
    // in "apikey". The short names must equal the whole last word: "user_sk" matches, "task" does
    // not.
    const std::string_view joined(text, size);
    const auto last = joined.substr(word);
    if (is_measure_word(last)) return false;
    for (auto s : short_names)
        if (last == s) return true;
    // Comparing the last character first spares most of the full suffix comparisons.
    const char tail = joined.back();
    for (auto e : endings)
        if (e.back() == tail && joined.ends_with(e)) return true;
    return false;
}

// A null under a secret key still shows as null, since the writer masks only values that are
// present.
void append_masked(std::string& out, const bj::value& v) {
    append_text_masked(out, v, &is_secret_key, secret_mask);
}

std::string masked_text(const bj::value& v) {
    std::string out;
    append_masked(out, v);
    return out;
}

// Two names read "`a` or `b`", three read "one of `a`, `b`, `c`"; an empty list has its own
// wording, so names[0] is never read from it.
std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "no variants";
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

std::string detail::unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    return "unknown field `" + std::string(key) + "`, " +
           (expected.empty() ? std::string("there are no fields") : "expected " + one_of(expected));
}

// "tool_use" becomes "toolUse", then "ToolUse". The cast to unsigned char matters because toupper
// is undefined for negative values other than EOF.
std::string detail::pascal_case(std::string_view name) {
    std::string out = snake_to_camel(name);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Underscores are dropped and the next other character is upper-cased, so "max__tokens" gives
// "maxTokens" and "_id" gives "Id". A trailing underscore just disappears.
std::string snake_to_camel(std::string_view member) {
    std::string out;
    bool upper = false;
    for (char c : member) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

bj::storage_ptr text_pool(std::size_t text_size) {
    // A parsed tree takes about three times its text; the first block is meant to hold it all. A
    // long text's tree is left to the default memory instead: it is mostly long strings, which take
    // their own length, and a block of three times the text would be reserved for nothing.
    constexpr std::size_t long_text = 1 << 20;
    if (text_size >= long_text) return bj::storage_ptr();
    // A 200-byte text gets the minimum block of 1024 bytes, a 10000-byte text one of 30000. The
    // pool is shared by the values built in it and gives its memory back only when the last of
    // them lets go.
    return bj::make_shared_resource<bj::monotonic_resource>(std::max<std::size_t>(1024, 3 * text_size));
}

// Goes through the shortest decimal text of the float, so 0.1f becomes 0.1 and not the
// 0.10000000149011612 that a plain cast gives. Infinities and NaN take the cast.
double widen_shortest(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    char text[64];
    auto written = std::to_chars(text, text + sizeof text, v);
    double out = static_cast<double>(v);
    std::from_chars(text, written.ptr, out);
    return out;
}

void detail::put_value(SerializedOut& out, const bj::value& v) {
    bj::serializer serializer;
    serializer.reset(&v);
    while (!serializer.done()) {
        const std::size_t used = out.text.size();
        // The serializer writes straight into the string's spare capacity, with room for at least
        // 64 more bytes in each round. The callback returns the length really filled, which
        // becomes the string's size, and the loop resumes where the serializer stopped.
        out.text.resize_and_overwrite(std::max(out.text.capacity(), used + 64), [&](char* text, std::size_t size) {
            return used + serializer.read(text + used, size - used).size();
        });
    }
}

}  // namespace corvo::json
