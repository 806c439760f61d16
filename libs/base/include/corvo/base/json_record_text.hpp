#pragma once
// Values of the record codec written straight to compact JSON text: the bytes of
// `to_text(encode(v))`, without building the JSON value first. Records written by the codec's
// own record form, their optionals, lists, texts, flags and integers are written here member by
// member; every other kind (enumerations, floating point numbers, maps, free JSON, records with a
// wire form of their own) is written from the value its codec makes.

#include "corvo/base/json_codec.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace corvo::json {

template <class T>
void append_encoded(std::string& out, const T& v);

template <class T>
std::string encoded_text(const T& v) {
    std::string out;
    append_encoded(out, v);
    return out;
}

namespace detail {

// A record read and written by the codec's record form, not by a codec of its own.
template <class T>
concept CodecRecord = Record<T> && requires { Codec<T>::known_keys(); };

// Each member's key as written before its value after another member (`,"key":`), by member
// index; the first member written leaves out the comma.
template <class T>
const std::vector<std::string>& quoted_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> quoted;
        for (const auto& key : member_table<T>().keys) {
            std::string k(1, ',');
            append_quoted(k, key);
            k += ':';
            quoted.push_back(std::move(k));
        }
        return quoted;
    }();
    return keys;
}

template <class T>
void append_integer(std::string& out, T v) {
    char buffer[24];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, written.ptr);
}

template <class T>
void append_record(std::string& out, const T& v) {
    constexpr auto opts = options_of<T>();
    const auto& keys = quoted_keys<T>();
    out += '{';
    bool first = true;
    std::size_t index = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
        // The member's options are known when compiling: only its value is looked at here.
        using Member = decltype(D);
        std::size_t my = index++;
        if constexpr (listed(opts.skipped, Member::name)) return;
        using M = std::remove_cvref_t<decltype(v.*D.pointer)>;
        if constexpr (is_optional<M>::value) {
            constexpr bool left_out = !opts.null_for_absent || listed(opts.left_out_when_absent, Member::name);
            if (left_out && !(v.*D.pointer).has_value()) return;
        }
        if constexpr (requires { (v.*D.pointer).empty(); }) {
            if constexpr (listed(opts.left_out_when_empty, Member::name))
                if ((v.*D.pointer).empty()) return;
        }
        const std::string& key = keys[my];
        const std::size_t skip = first ? 1 : 0;
        out.append(key.data() + skip, key.size() - skip);
        first = false;
        append_encoded(out, v.*D.pointer);
    });
    out += '}';
}

}  // namespace detail

template <class T>
void append_encoded(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bj::value>) {
        append_text(out, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_quoted(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v) out.append("true", 4);
        else out.append("false", 5);
    } else if constexpr (std::is_integral_v<T>) {
        detail::append_integer(out, v);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) append_encoded(out, *v);
        else out.append("null", 4);
    } else if constexpr (detail::is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            append_encoded(out, e);
        }
        out += ']';
    } else if constexpr (detail::CodecRecord<T>) {
        detail::append_record(out, v);
    } else {
        append_text(out, Codec<T>::encode(v));
    }
}

}  // namespace corvo::json
