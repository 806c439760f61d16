#pragma once
// The project's record codec: described structs to and from JSON, by member name.
//
// A record is a struct described with CORVO_JSON_RECORD. It decodes from an object (unknown keys
// skipped) or from an array holding its members by position; encodes to an object in declaration
// order. std::optional members may be absent (a JSON null also counts as absent); every other
// member is required unless the record's options list it as defaulted, in which case a missing key
// keeps the struct's default member value. There is no conversion between strings, numbers and
// flags. Error texts follow the usual wording: "missing field `x`", "duplicate field `x`",
// "invalid type: string \"a\", expected i32", "invalid length 2, expected struct X with 4 elements",
// "unknown variant `x`, expected `a` or `b`". An enumeration reads its name as a string or as
// {"name": null}; any other value fails with "expected string or map".
//
// Per record, an ADL-found `constexpr corvo::json::RecordOptions corvo_json_options(const T*)`
// may choose camelCase or PascalCase keys, single-key renames, defaulted, skipped and flattened
// members, members a null leaves at their default, and whether absent optionals are written as
// null or left out. Per enumeration, an ADL-found
// `constexpr corvo::json::EnumOptions corvo_json_enum_options(const E*)` may narrow what it reads.
// A type with its own wire form specialises corvo::json::Codec<T>.

#include "corvo/base/json_text.hpp"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvo::json {

struct DecodeError {
    std::string message;
    std::string path;  // JSON pointer of the failing value, for diagnostics
    // An array with more elements than its record or tuple takes: the index of the first one too
    // many, where a reader of JSON text stops with "trailing characters".
    std::optional<std::size_t> first_excess{};
};

enum class Naming { as_is, camel_case, pascal_case };

struct Rename {
    std::string_view member;
    std::string_view key;
};

struct RecordOptions {
    Naming naming = Naming::as_is;
    bool null_for_absent = false;
    std::span<const Rename> renames{};
    std::span<const std::string_view> defaulted{};
    // Members a JSON null leaves at their default value, for a form once written with null there.
    std::span<const std::string_view> null_as_default{};
    std::span<const std::string_view> skipped{};  // never read from or written to JSON
    std::span<const std::string_view> secrets{};  // masked beyond the members is_secret_key names
    std::span<const std::string_view> left_out_when_absent{};  // not written as null even with null_for_absent
    std::span<const std::string_view> left_out_when_empty{};   // a text or list member not written while empty
    // Record members whose own members are written and read in this record's object (its array:
    // by position) in their place, under their own keys; this record's options above decide how
    // their absent or empty members are written.
    std::span<const std::string_view> flattened{};
    // A short array's "invalid length N" names the position of the first member it lacks that has no
    // default, rather than the number of elements found (they differ once defaulted members were passed).
    bool short_array_at_field = false;
    // A key that names no member fails ("unknown field `x`, expected ...") instead of being skipped.
    bool refuse_unknown = false;
    // A record holding credentials: decode errors show every value found in it by its kind only, so
    // that a credential given in another member's place (a shifted array) is not echoed.
    bool mask_found = false;
};

struct EnumOptions {
    // Read from JSON text, only the name as a string: {"name": null} is refused there as any other
    // non-string is ("expected variant identifier"). Read from a parsed value, both forms hold.
    bool name_only_from_text = false;
};

// The one rule for which member names hold credentials: tokens, keys, passwords, cookies,
// authorization headers, "ak" and "sk". Their values are shown as `secret_mask` in every debug
// form (records and free JSON alike) and in decode errors.
bool is_secret_key(std::string_view key);

inline constexpr std::string_view secret_mask = "***";

// Compact JSON text of a value with the value of every secret member, at any depth, written as
// "***" (a null stays null: it gives nothing away).
void append_masked(std::string& out, const bj::value& v);
std::string masked_text(const bj::value& v);

#define CORVO_JSON_RECORD(T, Bases, Members)                                                  \
    BOOST_DESCRIBE_STRUCT(T, Bases, Members)                                                  \
    [[maybe_unused]] inline constexpr std::string_view corvo_json_name(const T*) { return #T; }

// A record's reader, writer and debug form compiled once: CORVO_JSON_RECORD_EXTERN(ns::T) in its
// header, at global scope after the record and everything its codec looks up (options, defaults,
// debug hooks), and CORVO_JSON_RECORD_INSTANTIATE(ns::T) in one source file beside it. The other
// units that read or write the record then call that code instead of compiling it again.
#define CORVO_JSON_RECORD_EXTERN(...)                         \
    extern template struct corvo::json::Codec<__VA_ARGS__>; \
    extern template void corvo::json::debug_append<__VA_ARGS__>(std::string&, const __VA_ARGS__&)
#define CORVO_JSON_RECORD_INSTANTIATE(...)             \
    template struct corvo::json::Codec<__VA_ARGS__>; \
    template void corvo::json::debug_append<__VA_ARGS__>(std::string&, const __VA_ARGS__&)

// A large record's copy, move and destruction compiled once: CORVO_RECORD_MEMBERS_OUT_OF_LINE(T)
// inside the record and CORVO_RECORD_MEMBERS_DEFAULTED(ns::T, T) in one source file beside it. Every
// unit that copies or destroys a record holding such a record then calls that code.
#define CORVO_RECORD_MEMBERS_OUT_OF_LINE(T) \
    T();                                     \
    T(const T&);                             \
    T(T&&) noexcept;                         \
    T& operator=(const T&);                  \
    T& operator=(T&&) noexcept;              \
    ~T()
#define CORVO_RECORD_MEMBERS_DEFAULTED(Q, T)                \
    Q::T() = default;                                       \
    Q::T(const Q&) = default;                               \
    Q::T(Q&&) noexcept = default;                           \
    Q& Q::operator=(const Q&) = default;                    \
    Q& Q::operator=(Q&&) noexcept = default;                \
    Q::~T() = default

// State of one decode: where we are, and the repeated keys the text parser found. The path is
// written out only when asked for (an error, a repeated key): until then a record member's key or
// an element's index waits as a mark, the key a view into the value being read.
class DecodeContext {
public:
    explicit DecodeContext(const std::vector<DuplicateKey>* duplicates = nullptr)
        : duplicates_(duplicates) {}
    // A decode of the tree that `parsed` read from JSON text: its repeated keys fail, and the
    // decoders that read text otherwise than a parsed value know which road they are on.
    static DecodeContext of_text(const StrictParse& parsed) {
        DecodeContext ctx(parsed.duplicates.empty() ? nullptr : &parsed.duplicates);
        ctx.from_text_ = true;
        if (!parsed.wide_integers.empty()) ctx.wide_integers_ = &parsed.wide_integers;
        return ctx;
    }

    bool from_text() const { return from_text_; }
    // Content a parent holds as a parsed value (a flattened member, an untagged alternative) is read
    // as a value whatever the parent was read from; gives the former road back.
    bool set_from_text(bool from_text) { return std::exchange(from_text_, from_text); }

    const std::string& path() const {
        write_path();
        return path_;
    }
    // Enters a member; below a secret one (by its key, or `secret` when the record says so) the
    // values are masked in error texts.
    void push(std::string_view key, bool secret = false) {
        write_path();
        marks_.push_back({{}, 0, path_.size(), in_secret_, false});
        path_ += '/';
        path_ += key;
        ++written_;
        in_secret_ = in_secret_ || secret || is_secret_key(key);
    }
    // A record member whose secrecy the record has already worked out (its key included); the
    // key must outlive the mark, as the keys of the value being read do.
    void push_member(std::string_view key, bool secret) {
        marks_.push_back({key, 0, 0, in_secret_, false});
        in_secret_ = in_secret_ || secret;
    }
    void push(std::size_t index, bool secret = false) {
        marks_.push_back({{}, index, 0, in_secret_, true});
        in_secret_ = in_secret_ || secret;
    }
    void pop() {
        if (written_ == marks_.size()) {
            path_.resize(marks_.back().path_size);
            --written_;
        }
        in_secret_ = marks_.back().in_secret;
        marks_.pop_back();
    }
    bool in_secret() const { return in_secret_; }
    const std::string* duplicate_here(std::span<const std::string_view> keys) const;
    // Read from text: the digits of the number being read when the text held an integer too wide
    // for 64 bits there; null otherwise.
    const std::string* wide_integer_here() const;

    DecodeError error(std::string message) const { return {std::move(message), path()}; }

private:
    struct Mark {
        std::string_view key;
        std::size_t index;
        std::size_t path_size;  // of the path before this mark, once written
        bool in_secret;         // before this mark
        bool is_index;
    };
    void write_path() const {
        for (; written_ < marks_.size(); ++written_) {
            Mark& m = marks_[written_];
            m.path_size = path_.size();
            path_ += '/';
            if (m.is_index) path_ += std::to_string(m.index);
            else path_ += m.key;
        }
    }

    const std::vector<DuplicateKey>* duplicates_;
    const std::vector<WideInteger>* wide_integers_ = nullptr;
    mutable std::string path_;
    mutable std::vector<Mark> marks_;
    mutable std::size_t written_ = 0;  // the first marks, written into path_
    bool in_secret_ = false;
    bool from_text_ = false;
};

template <class T>
using Result = std::expected<T, DecodeError>;

// How a JSON value is named in a type error; `masked` shows its kind only ("string \"***\"").
std::string unexpected_of(const bj::value& v, bool masked = false);
DecodeError invalid_type(const DecodeContext& ctx, const bj::value& v, std::string_view expected);
DecodeError invalid_value(const DecodeContext& ctx, const bj::value& v, std::string_view expected);
// "invalid length N, expected fewer elements in array" for an array of `found` elements of which
// the first `taken` were read.
DecodeError too_many_elements(const DecodeContext& ctx, std::size_t found, std::size_t taken);
std::string one_of(std::span<const std::string_view> names);  // "`a` or `b`", "one of `a`, `b`, `c`"
std::string snake_to_camel(std::string_view member);

template <class T, class = void>
struct Codec;  // primary: records, enums and the built-in kinds below

template <class T>
Result<T> decode(const bj::value& v, DecodeContext& ctx) {
    return Codec<T>::decode(v, ctx);
}

template <class T>
bj::value encode(const T& v) {
    return Codec<T>::encode(v);
}

// A pool for the tree of a text of `text_size` bytes, released when the last value built in it goes.
bj::storage_ptr text_pool(std::size_t text_size);

// Decode from a value (the value path: repeated keys were already resolved by the reader).
template <class T>
Result<T> from_value(const bj::value& v) {
    DecodeContext ctx;
    return decode<T>(v, ctx);
}

// Decode from text: syntax checked, nesting limited to `max_depth`, only white space after the
// value, and a key repeated inside one record fails.
template <class T>
Result<T> from_text(std::string_view text, std::size_t max_depth = 128) {
    auto parsed = parse_strict(text, max_depth);
    if (!parsed) return std::unexpected(DecodeError{parsed.error().message, {}});
    DecodeContext ctx = DecodeContext::of_text(*parsed);
    return decode<T>(parsed->value, ctx);
}

// The same decode with the parsed tree built in a pool of its own, given back in one piece once
// the record is made: for large or many documents read in a row. Decoded JSON values are copies
// outside the pool; a record whose own codec keeps a part of the tree holds the pool alive and
// must not be copied from two threads at once, so use this only for records without one.
template <class T>
Result<T> from_text_pooled(std::string_view text, std::size_t max_depth = 128) {
    auto parsed = parse_strict(text, max_depth, text_pool(text.size()));
    if (!parsed) return std::unexpected(DecodeError{parsed.error().message, {}});
    DecodeContext ctx = DecodeContext::of_text(*parsed);
    return decode<T>(parsed->value, ctx);
}

template <class T>
std::string to_json_text(const T& v) {
    return to_text(encode(v));
}

// The diagnostic text form of a value: `Name { member: value, ... }` for records (secret members
// shown as ***), "text" for strings, Some(x) / None for optionals, [a, b] for lists, and compact
// JSON with secret members masked for free JSON.
template <class T>
void debug_append(std::string& out, const T& v);

template <class T>
std::string debug_form(const T& v) {
    std::string out;
    debug_append(out, v);
    return out;
}

}  // namespace corvo::json

#include "corvo/base/detail/json_codec_impl.hpp"
