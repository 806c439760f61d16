/*
 * Turns a std::any of unknown content into readable text by comparing its dynamic type with a
 * fixed set of candidate types. describe_any_value_text offers the value to detect with one
 * candidate list after another; on an exact match detect casts it and passes it to debug, which
 * picks a format at compile time and recurses into containers, pointers and wrappers. The finished
 * string goes back to the caller, or describe_any_value cuts it into log lines. No state outlives
 * a call.
 */
#include "framework/core/diagnostics.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "framework/type_registry.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace corvo::framework::core {

namespace {

namespace ip = boost::asio::ip;
using Str = std::string;
using SharedAny = std::shared_ptr<std::any>;

// Declared ahead because debug_seq and debug_map call it for their elements while debug calls them
// in turn. For element types such as int or std::string, argument-dependent lookup would not reach
// this namespace, so those calls would not compile without this line.
template <class T>
void debug(std::string& out, const T& v);

template <class R>
void debug_seq(std::string& out, const R& r, char open, char close) {
    out += open;
    bool first = true;
    for (const auto& e : r) {
        if (!first) out += ", ";
        first = false;
        debug(out, e);
    }
    out += close;
}

template <class M>
void debug_map(std::string& out, const M& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        debug(out, k);
        out += ": ";
        debug(out, v);
    }
    out += '}';
}

// The first matching branch wins, so exact types stand before the general shape tests. bool and
// char are integral too, and a string is also a range. A path iterates over paths, so as a plain
// range a one-part path would recurse into itself without end. A type that fits no branch, such as
// std::exception, prints as a question mark.
template <class T>
void debug(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        out += '\'';
        out += v;
        out += '\'';
    } else if constexpr (std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>) {
        // Digits come off the low end and are inserted at the front. The sign is noted first and
        // each negative remainder flipped, as negating x itself would overflow for the smallest
        // __int128. For -123 the remainders are -3, -2 and -1, giving 123 and then -123. The do
        // loop still runs once for zero, which gives 0.
        auto x = v;
        bool neg = false;
        if constexpr (std::is_same_v<T, __int128>) neg = x < 0;
        std::string digits;
        do {
            int d = static_cast<int>(x % 10);
            digits.insert(digits.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
            x /= 10;
        } while (x != 0);
        out += (neg ? "-" : "") + digits;
    } else if constexpr (std::is_integral_v<T>) {
        // int8_t and uint8_t land here and not in the char branch, since signed and unsigned char
        // are types distinct from char: a byte of 65 prints as 65.
        out += std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        out += fmt::format("{}", v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        out += json::debug_quoted(v);
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        out += "()";
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        out += json::debug_quoted(v.string());
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        out += fmt::format("{}ns", v.count());
    } else if constexpr (std::is_same_v<T, std::chrono::steady_clock::time_point> ||
                         std::is_same_v<T, std::chrono::system_clock::time_point>) {
        out += fmt::format("{}ns since epoch", std::chrono::nanoseconds(v.time_since_epoch()).count());
    } else if constexpr (std::is_same_v<T, ip::address> || std::is_same_v<T, ip::address_v4> ||
                         std::is_same_v<T, ip::address_v6>) {
        out += v.to_string();
    } else if constexpr (std::is_same_v<T, ip::tcp::endpoint>) {
        out += v.address().to_string() + ":" + std::to_string(v.port());
    } else if constexpr (std::is_same_v<T, std::any>) {
        out += "Any { .. }";
    } else if constexpr (requires { typename T::element_type; } && requires { v.get(); }) {
        // Both tests in the condition are needed: std::span has element_type too but no get(), and
        // it belongs with the ranges below. A null pointer must not be dereferenced, so it prints
        // as null.
        if (v) debug(out, *v);
        else out += "null";
    } else if constexpr (requires { v.has_value(); v.error(); }) {
        // std::expected has to be tested before std::optional, as both offer has_value() and
        // operator*, and error() tells them apart. With a void value there is nothing to print,
        // hence Ok(()).
        if constexpr (std::is_void_v<typename T::value_type>) {
            if (v) out += "Ok(())";
            else {
                out += "Err(";
                debug(out, v.error());
                out += ")";
            }
        } else {
            out += v ? "Ok(" : "Err(";
            if (v) debug(out, *v);
            else debug(out, v.error());
            out += ")";
        }
    } else if constexpr (requires { v.has_value(); *v; }) {
        if (v) {
            out += "Some(";
            debug(out, *v);
            out += ")";
        } else {
            out += "None";
        }
    } else if constexpr (requires { std::tuple_size<T>::value; } && !requires { v.begin(); }) {
        out += '(';
        // std::array has tuple_size as well, but its begin() sends it to the list form. The comma
        // fold runs left to right, so `first` is cleared before the second element adds its
        // separator.
        std::apply(
            [&](const auto&... e) {
                bool first = true;
                ((out += first ? "" : ", ", first = false, debug(out, e)), ...);
            },
            v);
        out += ')';
    } else if constexpr (requires { typename T::mapped_type; }) {
        // Maps have key_type as well as mapped_type, so this test must precede the set branch.
        debug_map(out, v);
    } else if constexpr (requires { typename T::key_type; }) {
        debug_seq(out, v, '{', '}');
    } else if constexpr (requires { v.begin(); v.end(); }) {
        debug_seq(out, v, '[', ']');
    } else {
        out += "?";
    }
}

template <class... T>
struct Candidates {};

using Numbers = Candidates<std::int8_t, std::int16_t, std::int32_t, std::int64_t, __int128, std::uint8_t,
                           std::uint16_t, std::uint32_t, std::uint64_t, unsigned __int128, float, double, char, bool>;
using Texts = Candidates<Str, std::string_view, std::monostate>;
using Lists = Candidates<std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<std::uint32_t>,
                         std::vector<std::uint64_t>, std::vector<float>, std::vector<double>, std::vector<Str>,
                         std::vector<bool>, std::vector<char>>;
using Maps = Candidates<std::unordered_map<Str, Str>, std::unordered_map<Str, std::int32_t>,
                        std::unordered_map<Str, std::int64_t>, std::unordered_map<std::int32_t, Str>,
                        std::unordered_map<std::int64_t, Str>, std::unordered_map<Str, bool>, std::map<Str, Str>,
                        std::map<Str, std::int32_t>, std::unordered_set<Str>, std::unordered_set<std::int32_t>,
                        std::unordered_set<std::int64_t>, std::set<Str>, std::set<std::int32_t>, std::deque<Str>,
                        std::deque<std::int32_t>>;
using Arrays = Candidates<std::array<std::int32_t, 1>, std::array<std::int32_t, 2>, std::array<std::int32_t, 3>,
                          std::array<std::int32_t, 4>, std::array<std::int32_t, 5>, std::array<Str, 1>,
                          std::array<Str, 2>, std::array<Str, 3>>;
using Wrapped = Candidates<std::optional<Str>, std::optional<std::int32_t>, std::optional<std::int64_t>,
                           std::optional<double>, std::optional<bool>, std::optional<std::vector<Str>>,
                           std::expected<Str, Str>, std::expected<std::int32_t, Str>,
                           std::expected<Str, std::shared_ptr<std::exception>>, std::expected<void, Str>,
                           std::shared_ptr<const Str>, std::shared_ptr<Str>, SharedAny>;
using Tuples = Candidates<std::tuple<Str, std::int32_t>, std::tuple<std::int32_t, std::int32_t>,
                          std::tuple<Str, Str>, std::tuple<std::int32_t, Str, bool>,
                          std::tuple<Str, std::int32_t, double>>;
using System = Candidates<std::filesystem::path, std::chrono::nanoseconds, std::chrono::steady_clock::time_point,
                          std::chrono::system_clock::time_point, ip::address, ip::address_v4, ip::address_v6,
                          ip::tcp::endpoint, std::vector<std::uint8_t>, std::span<const std::uint8_t>,
                          std::array<std::uint8_t, 16>, std::array<std::uint8_t, 32>>;

// Compares exact types with no conversion: an any holding a const char* does not match
// std::string, and an empty any, whose type is void, matches nothing. On a miss `out` stays
// unchanged, which lets the caller try the next list.
template <class... T>
bool detect(const std::any& value, std::string& out, Candidates<T...>) {
    bool found = false;
    // The null pointer carries just the type C and is not dereferenced; no candidate object has to
    // be built.
    auto one = [&]<class C>(const C*) {
        if (found || value.type() != typeid(C)) return;
        found = true;
        const C* v = std::any_cast<C>(&value);
        out += "=== Inner Type Details ===\n";
        out += "Target Type: " + type_display_name(typeid(C)) + "\n";
        out += fmt::format("Type ID: TypeId({:#x})\n", typeid(C).hash_code());
        out += "Value: ";
        if (v) debug(out, *v);
        out += "\n";
    };
    (one(static_cast<const T*>(nullptr)), ...);
    return found;
}

}  // namespace

std::string describe_any_value_text(const std::any& value) {
    std::string out = "=== Auto Type Detection ===\n";
    // The || chain stops at the first list that matches, so at most one details block is written.
    bool found = detect(value, out, Numbers{}) || detect(value, out, Texts{}) || detect(value, out, Lists{}) ||
                 detect(value, out, Maps{}) || detect(value, out, Arrays{}) || detect(value, out, Wrapped{}) ||
                 detect(value, out, Tuples{}) || detect(value, out, System{});
    if (!found) {
        out += "❌ Could not auto-detect type\n";
        out += "Manual downcast required for custom types\n";
        out += "Hint: Try using std::any_cast<YourType>(&value)\n";
    }
    out += std::string(30, '=') + "\n\n";
    return out;
}

void describe_any_value(const std::any& value) {
    std::string text = describe_any_value_text(value);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // The line is an argument and not the format string, since report text such as Any { .. }
        // contains braces. The views point into `text`, which must live until the loop ends.
        CORVO_LOG_ERROR("{}", rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
}

}  // namespace corvo::framework::core
