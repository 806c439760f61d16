#pragma once
// Enumerations whose variants carry data, written to and read from JSON by variant name.
//
// Such an enumeration is a type derived from std::variant whose alternatives each name themselves
// with `static constexpr std::string_view tag`. An alternative's shape follows from its members:
//   - an empty struct is a variant without data, written as the string of its name: "TaskCanceled";
//   - a struct with one member `value` (not described) is written as {"Name": <value>};
//   - a described record is written as {"Name": {<its members in declaration order>}} (and read
//     from an object or an array of its members, as records are).
// Reading accepts a string only for a variant without data (or {"Name": null}), otherwise an object
// with exactly one key; an unknown name fails with "unknown variant `x`, expected ..." listing the
// names in declaration order.

#include "corvo/base/json_codec.hpp"

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

// Declares an alternative's name and member-wise equality inside its struct.
#define CORVO_TAG(Name)                                      \
    static constexpr std::string_view tag = #Name;           \
    bool operator==(const Name&) const = default;

namespace corvo::json {

template <class A>
concept TaggedAlternative = requires {
    { A::tag } -> std::convertible_to<std::string_view>;
};

template <class A>
concept UnitAlternative = TaggedAlternative<A> && std::is_empty_v<A>;

template <class A>
concept FieldsAlternative = TaggedAlternative<A> && detail::Record<A>;

template <class A>
concept NewtypeAlternative = TaggedAlternative<A> && !FieldsAlternative<A> && requires(const A& a) { a.value; };

namespace detail {
template <class V>
struct all_tagged : std::false_type {};
template <class... A>
struct all_tagged<std::variant<A...>> : std::bool_constant<(TaggedAlternative<A> && ...)> {};
}  // namespace detail

// A type derived from std::variant<A...> that declares `using variant_type = std::variant<A...>`.
template <class E>
concept TaggedEnum = requires { typename E::variant_type; } && std::is_base_of_v<typename E::variant_type, E> &&
                     detail::all_tagged<typename E::variant_type>::value;

// The variant name of the alternative an enumeration value holds.
template <TaggedEnum E>
std::string_view tag_of(const E& e) {
    return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::tag; },
                      static_cast<const typename E::variant_type&>(e));
}

namespace detail {

template <class A>
bj::value encode_alternative(const A& a) {
    if constexpr (UnitAlternative<A>) {
        return bj::value(A::tag);
    } else {
        bj::object o;
        if constexpr (FieldsAlternative<A>)
            o[A::tag] = Codec<A>::encode(a);
        else
            o[A::tag] = json::encode(a.value);
        return o;
    }
}

// An enumeration that names itself (`corvo_json_name(const E*)`) reports a struct variant's wrong
// shape as "expected struct variant" and a short array as "struct variant E::Name with N elements".
template <class E>
concept NamedEnum = requires(const E* p) {
    { corvo_json_name(p) } -> std::convertible_to<std::string_view>;
};

template <class E, class A>
Result<A> decode_struct_variant(const bj::value& payload, DecodeContext& ctx) {
    if constexpr (NamedEnum<E>) {
        if (!payload.is_object() && !payload.is_array())
            return std::unexpected(invalid_type(ctx, payload, "struct variant"));
        auto out = Codec<A>::decode(payload, ctx);
        if (!out && payload.is_array() && out.error().path == ctx.path()) {
            const std::string record = ", expected struct " + std::string(name_of<A>()) + " with ";
            auto& message = out.error().message;
            if (auto at = message.find(record); at != std::string::npos && message.starts_with("invalid length "))
                message.replace(at, record.size(),
                                ", expected struct variant " + std::string(corvo_json_name(static_cast<const E*>(nullptr))) +
                                    "::" + std::string(A::tag) + " with ");
        }
        return out;
    } else {
        return Codec<A>::decode(payload, ctx);
    }
}

template <class E, class A>
Result<A> decode_alternative(const bj::value* payload, DecodeContext& ctx) {
    if constexpr (UnitAlternative<A>) {
        if (payload && !payload->is_null())
            return std::unexpected(invalid_type(ctx, *payload, "unit"));
        return A{};
    } else {
        if (!payload) {
            constexpr std::string_view kind = FieldsAlternative<A> ? "struct variant" : "newtype variant";
            return std::unexpected(ctx.error("invalid type: unit variant, expected " + std::string(kind)));
        }
        ctx.push(A::tag);
        Result<A> out;
        if constexpr (FieldsAlternative<A>) {
            out = decode_struct_variant<E, A>(*payload, ctx);
        } else {
            using M = std::remove_cvref_t<decltype(std::declval<A&>().value)>;
            auto r = Codec<M>::decode(*payload, ctx);
            if (r) out = A{std::move(*r)};
            else out = std::unexpected(std::move(r.error()));
        }
        if (out) ctx.pop();
        return out;
    }
}

}  // namespace detail

// A variant's written form taken apart: its name, and its payload when written as an object
// ({"Name": payload}; none when written as the string "Name").
struct TaggedForm {
    std::string_view name;
    const bj::value* payload = nullptr;
};

inline Result<TaggedForm> tagged_form(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) return TaggedForm{v.get_string(), nullptr};
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "string or map"));
    const auto& o = v.get_object();
    if (o.size() != 1) return std::unexpected(invalid_value(ctx, v, "map with a single key"));
    return TaggedForm{o.begin()->key(), &o.begin()->value()};
}

namespace detail {

template <class E, class... A>
Result<E> decode_tagged(const bj::value& v, DecodeContext& ctx, std::variant<A...>*) {
    auto form = tagged_form(v, ctx);
    if (!form) return std::unexpected(std::move(form.error()));
    const std::string_view name = form->name;
    const bj::value* payload = form->payload;
    std::optional<Result<E>> out;
    auto try_one = [&]<class Alt>(Alt*) {
        if (out || name != Alt::tag) return;
        auto r = decode_alternative<E, Alt>(payload, ctx);
        if (r) out.emplace(E(std::move(*r)));
        else out.emplace(std::unexpected(std::move(r.error())));
    };
    (try_one(static_cast<A*>(nullptr)), ...);
    if (out) return std::move(*out);
    static constexpr std::string_view names[] = {A::tag...};
    std::string shown = ctx.in_secret() ? std::string(secret_mask) : std::string(name);
    return std::unexpected(ctx.error("unknown variant `" + shown + "`, expected " + one_of(names)));
}

}  // namespace detail

template <TaggedEnum E>
struct Codec<E> {
    // Written by variant name as `encode` writes it; the text writers write it without the value.
    static constexpr bool by_variant_name = true;
    static Result<E> decode(const bj::value& v, DecodeContext& ctx) {
        return detail::decode_tagged<E>(v, ctx, static_cast<typename E::variant_type*>(nullptr));
    }
    static bj::value encode(const E& e) {
        return std::visit([](const auto& a) { return detail::encode_alternative(a); },
                          static_cast<const typename E::variant_type&>(e));
    }
};

}  // namespace corvo::json
