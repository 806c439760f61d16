#include "infrastructure/util/msgpack_codec.hpp"

#include "corvo/base/utf8.hpp"

#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace corvo::util {

namespace bj = boost::json;

namespace {

using Obj = msgpack::object;
// An error message, or nothing when the value was read.
using Error = std::optional<std::string>;

// ---- how values are named in messages --------------------------------------------------------

std::string_view text_of(const Obj& o) { return {o.via.str.ptr, o.via.str.size}; }
std::string_view bytes_of(const Obj& o) { return {o.via.bin.ptr, o.via.bin.size}; }

bool valid_utf8(std::string_view s) { return base::utf8::is_valid(s); }

std::string utf8_error(std::string_view s) {
    const auto fault = base::utf8::first_fault(s).value_or(base::utf8::Fault{});
    return fmt::format("string found to be invalid utf8: invalid utf-8 sequence of {} bytes from index {}", fault.length,
                       fault.at);
}

std::string kind_of(const Obj& o) {
    switch (o.type) {
        case msgpack::type::NIL: return "unit value";
        case msgpack::type::BOOLEAN: return o.via.boolean ? "boolean `true`" : "boolean `false`";
        case msgpack::type::POSITIVE_INTEGER: return fmt::format("integer `{}`", o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return fmt::format("integer `{}`", o.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: return fmt::format("floating point `{}`", o.via.f64);
        case msgpack::type::STR: return fmt::format("string \"{}\"", text_of(o));
        case msgpack::type::BIN: return "byte array";
        case msgpack::type::ARRAY: return "sequence";
        case msgpack::type::MAP: return "map";
        case msgpack::type::EXT: return "newtype struct";
    }
    return "unknown value";
}

std::string marker_name(const Obj& o) {
    switch (o.type) {
        case msgpack::type::NIL: return "Null";
        case msgpack::type::BOOLEAN: return o.via.boolean ? "True" : "False";
        case msgpack::type::POSITIVE_INTEGER: return "UInt";
        case msgpack::type::NEGATIVE_INTEGER: return "Int";
        case msgpack::type::FLOAT32: return "F32";
        case msgpack::type::FLOAT64: return "F64";
        case msgpack::type::STR: return "Str";
        case msgpack::type::BIN: return "Bin";
        case msgpack::type::ARRAY: return "Array";
        case msgpack::type::MAP: return "Map";
        case msgpack::type::EXT: return "Ext";
    }
    return "Reserved";
}

std::string invalid_type(const Obj& o, std::string_view expected) {
    // A str that is not UTF-8 is reported as such whatever was expected.
    if (o.type == msgpack::type::STR && !valid_utf8(text_of(o))) return utf8_error(text_of(o));
    return fmt::format("invalid type: {}, expected {}", kind_of(o), expected);
}

// ---- JSON values ------------------------------------------------------------------------------

std::expected<bj::value, std::string> to_json(const Obj& o);

// A member name of a JSON object: a str, or (except for the first member of a `data` object) a
// bin holding UTF-8.
std::expected<std::string_view, std::string> member_name(const Obj& k, bool first_of_value) {
    if (k.type == msgpack::type::STR) {
        if (!valid_utf8(text_of(k))) return std::unexpected(utf8_error(text_of(k)));
        return text_of(k);
    }
    if (first_of_value) return std::unexpected(invalid_type(k, "a string key"));
    if (k.type == msgpack::type::BIN) {
        if (!valid_utf8(bytes_of(k))) return std::unexpected(std::string("invalid value: byte array, expected a string"));
        return bytes_of(k);
    }
    return std::unexpected(invalid_type(k, "a string"));
}

std::expected<bj::object, std::string> to_object(const Obj& o, bool value_rule) {
    bj::object out;
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        auto name = member_name(kv.key, value_rule && i == 0);
        if (!name) return std::unexpected(std::move(name.error()));
        auto v = to_json(kv.val);
        if (!v) return std::unexpected(std::move(v.error()));
        out[*name] = std::move(*v);
    }
    return out;
}

std::expected<bj::value, std::string> to_json(const Obj& o) {
    switch (o.type) {
        case msgpack::type::NIL: return bj::value(nullptr);
        case msgpack::type::BOOLEAN: return bj::value(o.via.boolean);
        case msgpack::type::POSITIVE_INTEGER: return bj::value(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return bj::value(o.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            if (!std::isfinite(o.via.f64)) return bj::value(nullptr);
            return bj::value(o.via.f64);
        case msgpack::type::STR:
            if (!valid_utf8(text_of(o))) return std::unexpected(utf8_error(text_of(o)));
            return bj::value(text_of(o));
        case msgpack::type::ARRAY: {
            bj::array a;
            a.reserve(o.via.array.size);
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
                auto e = to_json(o.via.array.ptr[i]);
                if (!e) return std::unexpected(std::move(e.error()));
                a.push_back(std::move(*e));
            }
            return bj::value(std::move(a));
        }
        case msgpack::type::MAP: {
            auto m = to_object(o, true);
            if (!m) return std::unexpected(std::move(m.error()));
            return bj::value(std::move(*m));
        }
        case msgpack::type::BIN:
        case msgpack::type::EXT: break;
    }
    return std::unexpected(invalid_type(o, "any valid JSON value"));
}

// ---- fields by kind -----------------------------------------------------------------------------

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_int_code : std::false_type {};
template <int... A>
struct is_int_code<protocol::IntCode<A...>> : std::true_type {};

template <class T>
Error read(const Obj& o, T& out);

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else return "an integer";
}

template <class I>
Error read_integer(const Obj& o, I& out) {
    if (o.type == msgpack::type::POSITIVE_INTEGER) {
        if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return fmt::format("invalid value: {}, expected {}", kind_of(o), int_name<I>());
        out = static_cast<I>(o.via.u64);
        return std::nullopt;
    }
    if (o.type == msgpack::type::NEGATIVE_INTEGER) {
        if constexpr (std::is_unsigned_v<I>) {
            return fmt::format("invalid value: {}, expected {}", kind_of(o), int_name<I>());
        } else {
            if (o.via.i64 < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                return fmt::format("invalid value: {}, expected {}", kind_of(o), int_name<I>());
            out = static_cast<I>(o.via.i64);
            return std::nullopt;
        }
    }
    return invalid_type(o, int_name<I>());
}

Error read_text(const Obj& o, std::string& out) {
    if (o.type == msgpack::type::STR) {
        if (!valid_utf8(text_of(o))) return utf8_error(text_of(o));
        out = std::string(text_of(o));
        return std::nullopt;
    }
    if (o.type == msgpack::type::BIN) {
        if (!valid_utf8(bytes_of(o))) return std::string("invalid value: byte array, expected a string");
        out = std::string(bytes_of(o));
        return std::nullopt;
    }
    return invalid_type(o, "a string");
}

template <class E>
Error read_enum(const Obj& o, E& out) {
    using Ds = boost::describe::describe_enumerators<E>;
    constexpr std::size_t count = boost::mp11::mp_size<Ds>::value;
    auto by_name = [&](std::string_view name) -> Error {
        Error err = [&] {
            std::string names = "one of ";
            bool first = true;
            boost::mp11::mp_for_each<Ds>([&](auto d) {
                if (!first) names += ", ";
                first = false;
                names += fmt::format("`{}`", d.name);
            });
            return Error(fmt::format("unknown variant `{}`, expected {}", name, names));
        }();
        boost::mp11::mp_for_each<Ds>([&](auto d) {
            if (d.name == name) {
                out = d.value;
                err.reset();
            }
        });
        return err;
    };
    auto by_index = [&](const Obj& k) -> Error {
        if (k.via.u64 >= count)
            return fmt::format("invalid value: {}, expected variant index 0 <= i < {}", kind_of(k), count);
        boost::mp11::mp_with_index<count>(static_cast<std::size_t>(k.via.u64), [&](auto i) {
            out = boost::mp11::mp_at_c<Ds, i>::value;
        });
        return std::nullopt;
    };
    auto identifier = [&](const Obj& k) -> Error {
        if (k.type == msgpack::type::STR) return by_name(text_of(k));
        if (k.type == msgpack::type::BIN) return by_name(bytes_of(k));
        if (k.type == msgpack::type::POSITIVE_INTEGER) return by_index(k);
        return invalid_type(k, "variant identifier");
    };
    if (o.type == msgpack::type::MAP) {
        if (o.via.map.size != 1) return fmt::format("array had incorrect length, expected {}", o.via.map.size);
        const auto& kv = o.via.map.ptr[0];
        if (auto err = identifier(kv.key)) return err;
        if (kv.val.type != msgpack::type::NIL) return "wrong msgpack marker " + marker_name(kv.val);
        return std::nullopt;
    }
    return identifier(o);
}

Error read_string_or_number(const Obj& o, protocol::StringOrNumber& out) {
    if (o.type == msgpack::type::STR && valid_utf8(text_of(o))) {
        out.value = std::string(text_of(o));
    } else if (o.type == msgpack::type::BIN && valid_utf8(bytes_of(o))) {
        out.value = std::string(bytes_of(o));
    } else if (o.type == msgpack::type::POSITIVE_INTEGER &&
               o.via.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.value = std::to_string(o.via.u64);
    } else if (o.type == msgpack::type::NEGATIVE_INTEGER) {
        out.value = std::to_string(o.via.i64);
    } else {
        return std::string("data did not match any variant of untagged enum StringOrNumber");
    }
    return std::nullopt;
}

template <int... A>
Error read_int_code(const Obj& o, protocol::IntCode<A...>& out) {
    std::int32_t v = 0;
    if (auto err = read_integer(o, v)) return err;
    static constexpr int allowed[] = {A...};
    for (int a : allowed)
        if (v == a) {
            out.value = v;
            return std::nullopt;
        }
    return json::int_code_message(v, allowed);
}

// ---- records ------------------------------------------------------------------------------------

template <class T>
constexpr std::size_t field_count = boost::mp11::mp_size<json::detail::members_of<T>>::value;

template <class T>
std::string_view record_name() {
    return corvo_json_name(static_cast<const T*>(nullptr));
}

template <class T>
std::string length_text() {
    constexpr std::size_t n = field_count<T>;
    return fmt::format("struct {} with {} element{}", record_name<T>(), n, n == 1 ? "" : "s");
}

template <class T>
std::string key_at(std::size_t i) {
    std::string key;
    boost::mp11::mp_with_index<field_count<T>>(i, [&](auto I) {
        key = json::detail::key_of<T>(boost::mp11::mp_at_c<json::detail::members_of<T>, I>::name);
    });
    return key;
}

// The field a map key names: by text or bytes, or by position; nothing for an unknown key.
template <class T>
std::expected<std::optional<std::size_t>, std::string> field_of(const Obj& k) {
    constexpr std::size_t n = field_count<T>;
    std::string_view name;
    switch (k.type) {
        case msgpack::type::STR: name = text_of(k); break;
        case msgpack::type::BIN: name = bytes_of(k); break;
        case msgpack::type::POSITIVE_INTEGER:
            if (k.via.u64 < n) return std::optional<std::size_t>(static_cast<std::size_t>(k.via.u64));
            return std::optional<std::size_t>();
        default: return std::unexpected(fmt::format("invalid type: {}, expected field identifier", kind_of(k)));
    }
    for (std::size_t i = 0; i < n; ++i)
        if (key_at<T>(i) == name) return std::optional<std::size_t>(i);
    return std::optional<std::size_t>();
}

template <class T>
Error read_field(const Obj& o, T& out, std::size_t i) {
    Error err;
    boost::mp11::mp_with_index<field_count<T>>(i, [&](auto I) {
        using D = boost::mp11::mp_at_c<json::detail::members_of<T>, I>;
        err = read(o, out.*D::pointer);
    });
    return err;
}

template <class T>
bool optional_field(std::size_t i) {
    bool optional = false;
    boost::mp11::mp_with_index<field_count<T>>(i, [&](auto I) {
        using D = boost::mp11::mp_at_c<json::detail::members_of<T>, I>;
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
        optional = json::detail::is_optional<M>::value;
    });
    return optional;
}

template <class T>
std::string_view member_at(std::size_t i) {
    std::string_view name;
    boost::mp11::mp_with_index<field_count<T>>(i, [&](auto I) {
        name = boost::mp11::mp_at_c<json::detail::members_of<T>, I>::name;
    });
    return name;
}

// A member with a default takes it when the record leaves it out.
template <class T>
bool fill_default(T& out, std::size_t i) {
    constexpr auto opts = json::detail::options_of<T>();
    auto member = member_at<T>(i);
    if (!json::detail::listed(opts.defaulted, member)) return false;
    if constexpr (requires(T& t) { corvo_json_fill_default(t, std::string_view{}); })
        corvo_json_fill_default(out, member);
    return true;
}

template <class T>
Error read_record(const Obj& o, T& out) {
    constexpr std::size_t n = field_count<T>;
    T record{};
    if (o.type == msgpack::type::MAP) {
        std::array<bool, n> seen{};
        for (std::uint32_t k = 0; k < o.via.map.size; ++k) {
            const auto& kv = o.via.map.ptr[k];
            auto field = field_of<T>(kv.key);
            if (!field) return std::move(field.error());
            if (!*field) continue;  // unknown: skipped whatever it holds
            std::size_t i = **field;
            if (seen[i]) return fmt::format("duplicate field `{}`", key_at<T>(i));
            if (auto err = read_field(kv.val, record, i)) return err;
            seen[i] = true;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (seen[i] || optional_field<T>(i) || fill_default(record, i)) continue;
            return fmt::format("missing field `{}`", key_at<T>(i));
        }
    } else if (o.type == msgpack::type::ARRAY) {
        const std::uint32_t size = o.via.array.size;
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= size) {
                if (fill_default(record, i)) continue;
                return fmt::format("invalid length {}, expected {}", i, length_text<T>());
            }
            if (auto err = read_field(o.via.array.ptr[i], record, i)) return err;
        }
        if (size > n) return fmt::format("array had incorrect length, expected {}", n);
    } else {
        return invalid_type(o, fmt::format("struct {}", record_name<T>()));
    }
    out = std::move(record);
    return std::nullopt;
}

template <class T>
Error read(const Obj& o, T& out) {
    if constexpr (std::is_same_v<T, std::optional<bj::object>>) {
        if (o.type == msgpack::type::NIL) {
            out.reset();
            return std::nullopt;
        }
        if (o.type != msgpack::type::MAP) return invalid_type(o, "a map");
        auto m = to_object(o, false);
        if (!m) return std::move(m.error());
        out = std::move(*m);
        return std::nullopt;
    } else if constexpr (json::detail::is_optional<T>::value) {
        if (o.type == msgpack::type::NIL) {
            out.reset();
            return std::nullopt;
        }
        typename T::value_type v{};
        if (auto err = read(o, v)) return err;
        out = std::move(v);
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, bj::value>) {
        auto v = to_json(o);
        if (!v) return std::move(v.error());
        out = std::move(*v);
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_text(o, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (o.type != msgpack::type::BOOLEAN) return invalid_type(o, "a boolean");
        out = o.via.boolean;
        return std::nullopt;
    } else if constexpr (std::is_integral_v<T>) {
        return read_integer(o, out);
    } else if constexpr (std::is_same_v<T, protocol::StringOrNumber>) {
        return read_string_or_number(o, out);
    } else if constexpr (is_int_code<T>::value) {
        return read_int_code(o, out);
    } else if constexpr (is_vector<T>::value) {
        if (o.type != msgpack::type::ARRAY) return invalid_type(o, "a sequence");
        T list;
        list.reserve(o.via.array.size);
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
            typename T::value_type v{};
            if (auto err = read(o.via.array.ptr[i], v)) return err;
            list.push_back(std::move(v));
        }
        out = std::move(list);
        return std::nullopt;
    } else if constexpr (std::is_enum_v<T>) {
        return read_enum(o, out);
    } else {
        return read_record(o, out);
    }
}

enum class Unpacked { value, incomplete, invalid };

// The first MessagePack value of `bytes` as an object tree. Every element takes at least one byte,
// so a count or a length larger than the bytes at hand means the value is not complete yet (and
// nothing is reserved for it).
Unpacked unpack(std::string_view bytes, msgpack::object_handle& oh, std::size_t& consumed, std::string& error) {
    consumed = 0;
    if (bytes.empty()) return Unpacked::incomplete;
    std::size_t offset = 0;
    try {
        std::size_t cap = std::min<std::size_t>(bytes.size(), 0xffffffff);
        auto limit = msgpack::unpack_limit(cap, cap, cap, cap, cap, msgpack_max_depth);
        oh = msgpack::unpack(bytes.data(), bytes.size(), offset, nullptr, nullptr, limit);
    } catch (const msgpack::insufficient_bytes&) {
        return Unpacked::incomplete;
    } catch (const msgpack::depth_size_overflow&) {
        error = "depth limit exceeded";
        return Unpacked::invalid;
    } catch (const msgpack::size_overflow&) {
        return Unpacked::incomplete;
    } catch (const msgpack::parse_error&) {
        // 0xc1, the one byte MessagePack never assigns
        error = "wrong msgpack marker Reserved";
        return Unpacked::invalid;
    } catch (const std::exception& e) {
        error = e.what();
        return Unpacked::invalid;
    }
    consumed = offset;
    return Unpacked::value;
}

// The object tree reads an int 8 to int 64 holding 0 or more as an unsigned integer. A map key
// keeps its signed kind here, since only an unsigned key names a field by its position: walks the
// bytes of `o` from `at` beside the tree, marks such keys signed and returns where `o` ends.
std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The length of the scalar value that starts at `at`.
std::size_t scalar_size(std::string_view bytes, std::size_t at) {
    const auto b = static_cast<unsigned char>(bytes[at]);
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return 1;
    if (b >= 0xa0 && b <= 0xbf) return 1 + (b & 0x1f);
    switch (b) {
        case 0xc4: case 0xd9: return 2 + big_endian(bytes, at + 1, 1);
        case 0xc5: case 0xda: return 3 + big_endian(bytes, at + 1, 2);
        case 0xc6: case 0xdb: return 5 + big_endian(bytes, at + 1, 4);
        case 0xc7: return 3 + big_endian(bytes, at + 1, 1);
        case 0xc8: return 4 + big_endian(bytes, at + 1, 2);
        case 0xc9: return 6 + big_endian(bytes, at + 1, 4);
        case 0xca: return 5;
        case 0xcb: return 9;
        case 0xcc: case 0xd0: return 2;
        case 0xcd: case 0xd1: return 3;
        case 0xce: case 0xd2: return 5;
        case 0xcf: case 0xd3: return 9;
        case 0xd4: return 3;
        case 0xd5: return 4;
        case 0xd6: return 6;
        case 0xd7: return 10;
        case 0xd8: return 18;
        default: return 1;
    }
}

std::size_t container_header_size(unsigned char b) {
    if (b == 0xdc || b == 0xde) return 3;
    if (b == 0xdd || b == 0xdf) return 5;
    return 1;  // fixarray, fixmap
}

std::size_t mark_signed_keys(std::string_view bytes, std::size_t at, Obj& o) {
    const auto b = static_cast<unsigned char>(bytes[at]);
    if (o.type == msgpack::type::ARRAY) {
        at += container_header_size(b);
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) at = mark_signed_keys(bytes, at, o.via.array.ptr[i]);
        return at;
    }
    if (o.type == msgpack::type::MAP) {
        at += container_header_size(b);
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            auto& kv = o.via.map.ptr[i];
            const auto k = static_cast<unsigned char>(bytes[at]);
            if (k >= 0xd0 && k <= 0xd3 && kv.key.type == msgpack::type::POSITIVE_INTEGER) {
                kv.key.type = msgpack::type::NEGATIVE_INTEGER;
                kv.key.via.i64 = static_cast<std::int64_t>(kv.key.via.u64);
            }
            at = mark_signed_keys(bytes, at, kv.key);
            at = mark_signed_keys(bytes, at, kv.val);
        }
        return at;
    }
    return at + scalar_size(bytes, at);
}

}  // namespace

std::variant<bj::value, MsgpackIncomplete, MsgpackInvalid> msgpack_to_json(std::string_view bytes,
                                                                          std::size_t& consumed) {
    msgpack::object_handle oh;
    std::string error;
    switch (unpack(bytes, oh, consumed, error)) {
        case Unpacked::incomplete: return MsgpackIncomplete{};
        case Unpacked::invalid: return MsgpackInvalid{std::move(error)};
        case Unpacked::value: break;
    }
    auto v = to_json(oh.get());
    if (!v) {
        consumed = 0;
        return MsgpackInvalid{std::move(v.error())};
    }
    return std::move(*v);
}

MsgpackDecode decode_msgpack_request(std::string& buffer) {
    msgpack::object_handle oh;
    std::size_t consumed = 0;
    std::string error;
    switch (unpack(buffer, oh, consumed, error)) {
        case Unpacked::incomplete:
            buffer.reserve(buffer.size() + 1024);
            return MsgpackIncomplete{};
        case Unpacked::invalid: return MsgpackInvalid{std::move(error)};
        case Unpacked::value: break;
    }
    // The tree lives in the handle's own zone.
    mark_signed_keys(buffer, 0, const_cast<Obj&>(oh.get()));
    protocol::Request request;
    if (auto err = read(oh.get(), request)) return MsgpackInvalid{std::move(*err)};
    buffer.erase(0, consumed);
    return request;
}

}  // namespace corvo::util
