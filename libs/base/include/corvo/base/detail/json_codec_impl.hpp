/*
 * Turns JSON values into typed C++ values and back, and writes values as debug text. One Codec
 * specialisation handles each kind of type, and containers and records reach their parts through
 * the Codec of the part's type. A record is walked at compile time along its Boost.Describe member
 * list; the position in that list is the index shared by the key table, the decoding plan and the
 * flags of members seen. Decoding stops at the first error and returns it. The DecodeContext
 * carries the path: a step is pushed before a nested value is read and popped once it succeeds, so
 * a failure leaves its step in place.
 */
#pragma once
// Template part of the record codec; include json_codec.hpp instead.

namespace corvo::json {

namespace detail {

// Lets the record codec treat an optional member apart: its key may be missing when read, and it
// may be left out when written.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Record = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;

template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;

// The null pointer is there to select an overload by type and to let the lookup search T's own
// namespace. The result initialises constexpr variables, so a type's corvo_json_options must be
// constexpr, and it must be declared before the codec is first used with T, or the defaults apply.
template <class T>
constexpr RecordOptions options_of() {
    if constexpr (requires(const T* p) { corvo_json_options(p); })
        return corvo_json_options(static_cast<const T*>(nullptr));
    else
        return RecordOptions{};
}

// The name shown in error texts and debug forms; it has no part in the JSON itself.
template <class T>
constexpr std::string_view name_of() {
    if constexpr (requires(const T* p) { corvo_json_name(p); })
        return corvo_json_name(static_cast<const T*>(nullptr));
    else
        return "record";
}

// A plain scan, usable in constant expressions; an empty list holds nothing. Names are matched
// exactly, and callers pass the C++ member name, not the wire key.
constexpr bool listed(std::span<const std::string_view> list, std::string_view member) {
    for (auto m : list)
        if (m == member) return true;
    return false;
}

std::string pascal_case(std::string_view name);

// An explicit rename wins over the naming style, and the first matching rename counts. With
// neither, the member's own name is the key.
template <class T>
std::string key_of(std::string_view member) {
    constexpr auto opts = options_of<T>();
    for (const auto& r : opts.renames)
        if (r.member == member) return std::string(r.key);
    if (opts.naming == Naming::camel_case) return snake_to_camel(member);
    if (opts.naming == Naming::pascal_case) return pascal_case(member);
    return std::string(member);
}

// Whether a member's value is kept out of debug forms and error texts.
template <class T>
bool secret_member(std::string_view member) {
    constexpr auto opts = options_of<T>();
    // The member name and the wire key are both tested, so a rename cannot take a member out of
    // masking when either of its names counts as secret.
    return listed(opts.secrets, member) || is_secret_key(member) || is_secret_key(key_of<T>(member));
}

// Public members, inherited ones included. The order of this list fixes the member indexes used in
// MemberTable, in member_plan and in the array form, so all walks over a record must use this same
// list.
template <class T>
using members_of =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

// Each member's wire key and secrecy, by member index, worked out once per record type: reading
// and writing a record compares and writes keys for every member of every value.
struct MemberTable {
    std::vector<std::string> keys;
    std::vector<char> secret;
};

template <class T>
const MemberTable& member_table() {
    // Built once, on first use, and initialised safely when several threads arrive together. It is
    // never changed afterwards, so the returned reference can be kept.
    static const MemberTable table = [] {
        MemberTable t;
        // Skipped and flattened members get an entry too. Leaving them out would shift the indexes
        // of the members after them against the plan.
        boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
            t.keys.push_back(key_of<T>(D.name));
            // With mask_found, all members of the record count as secret while decoding, whatever
            // their names.
            t.secret.push_back(options_of<T>().mask_found || secret_member<T>(D.name) ? 1 : 0);
        });
        return t;
    }();
    return table;
}

// Whether the member `D` of `T` is a record written flat in T's own object.
template <class T, class D>
constexpr bool flattened_member() {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    // A member listed as flattened that is not itself a record is treated as an ordinary member
    // with a key of its own.
    if constexpr (Record<M>) return listed(options_of<T>().flattened, D::name);
    else return false;
}

// The number of positions the record takes in its array form. A flattened record counts with its
// own members and a skipped member counts zero: one plain member, a flattened record of three and
// a skipped member give 1 + 3 + 0 = 4.
template <class T>
constexpr std::size_t wire_member_count() {
    constexpr auto opts = options_of<T>();
    std::size_t n = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
        using Member = decltype(D);
        if constexpr (flattened_member<T, Member>()) {
            n += wire_member_count<std::remove_cvref_t<decltype(std::declval<T&>().*Member::pointer)>>();
        } else if (!listed(opts.skipped, D.name)) {
            ++n;
        }
    });
    return n;
}

}  // namespace detail

// ---- built-in kinds ----

// Decoded JSON values are copies in the default memory, whatever memory the parsed tree is in.
template <>
struct Codec<bj::value> {
    static Result<bj::value> decode(const bj::value& v, DecodeContext&) { return bj::value(v, bj::storage_ptr()); }
    static bj::value encode(const bj::value& v) { return v; }
};

template <>
struct Codec<bj::object> {
    static Result<bj::object> decode(const bj::value& v, DecodeContext& ctx) {
        if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "a map"));
        return bj::object(v.get_object(), bj::storage_ptr());
    }
    static bj::value encode(const bj::object& v) { return v; }
};

template <>
struct Codec<std::string> {
    static Result<std::string> decode(const bj::value& v, DecodeContext& ctx) {
        if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "a string"));
        return std::string(v.get_string());
    }
    static bj::value encode(const std::string& v) { return bj::value(v); }
};

template <>
struct Codec<bool> {
    // Nothing is converted: 0, 1 and the text "true" are all refused as a wrong type.
    static Result<bool> decode(const bj::value& v, DecodeContext& ctx) {
        if (!v.is_bool()) return std::unexpected(invalid_type(ctx, v, "a boolean"));
        return v.get_bool();
    }
    static bj::value encode(bool v) { return bj::value(v); }
};

// bool is an integral type for the standard library too, but it has its own codec above, so it is
// excluded here.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    // The name used in error texts, chosen by size and sign, so two integer types of the same
    // width and signedness are reported alike.
    static constexpr std::string_view type_name() {
        if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) == 1) return "i8";
            else if constexpr (sizeof(T) == 2) return "i16";
            else if constexpr (sizeof(T) == 4) return "i32";
            else return "i64";
        } else {
            if constexpr (sizeof(T) == 1) return "u8";
            else if constexpr (sizeof(T) == 2) return "u16";
            else if constexpr (sizeof(T) == 4) return "u32";
            else return "u64";
        }
    }
    // The range is checked before the cast, so a number that does not fit is an error and is never
    // truncated: 300 read as an 8-bit unsigned is refused as an invalid value. A number stored as
    // a double is refused as a wrong type, even 3.0.
    static Result<T> decode(const bj::value& v, DecodeContext& ctx) {
        if (v.is_int64()) {
            auto i = v.get_int64();
            if constexpr (std::is_signed_v<T>) {
                if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
                    return static_cast<T>(i);
            } else {
                // The sign is tested first because the cast would wrap: -1 becomes the largest
                // 64-bit unsigned number, which a u64 would otherwise accept.
                if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max())
                    return static_cast<T>(i);
            }
            return std::unexpected(invalid_value(ctx, v, type_name()));
        }
        // Boost.JSON's parser uses this kind for integers above the signed 64-bit range, but
        // encode below stores small unsigned values in it as well, so the value can still fit a
        // signed or narrow type.
        if (v.is_uint64()) {
            auto u = v.get_uint64();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
            return std::unexpected(invalid_value(ctx, v, type_name()));
        }
        return std::unexpected(invalid_type(ctx, v, type_name()));
    }
    static bj::value encode(T v) {
        if constexpr (std::is_signed_v<T>) return bj::value(static_cast<std::int64_t>(v));
        else return bj::value(static_cast<std::uint64_t>(v));
    }
};

template <>
struct Codec<double> {
    static Result<double> decode(const bj::value& v, DecodeContext& ctx) {
        if (v.is_double()) return v.get_double();
        // Integers are accepted, since a whole number is often written without a fraction. Beyond
        // 2^53 the conversion may round to the nearest double.
        if (v.is_int64()) return static_cast<double>(v.get_int64());
        if (v.is_uint64()) return static_cast<double>(v.get_uint64());
        return std::unexpected(invalid_type(ctx, v, "f64"));
    }
    static bj::value encode(double v) { return bj::value(v); }
};

// The double whose shortest text is the float's shortest text: 0.7f is written as 0.7.
double widen_shortest(float v);

template <>
struct Codec<float> {
    static Result<float> decode(const bj::value& v, DecodeContext& ctx) {
        if (v.is_double()) return static_cast<float>(v.get_double());
        if (v.is_int64()) return static_cast<float>(v.get_int64());
        if (v.is_uint64()) return static_cast<float>(v.get_uint64());
        return std::unexpected(invalid_type(ctx, v, "f32"));
    }
    // A plain conversion of 0.7f to double would be written as about 0.699999988, hence the
    // widening by shortest text.
    static bj::value encode(float v) { return bj::value(widen_shortest(v)); }
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>> decode(const bj::value& v, DecodeContext& ctx) {
        // Null is taken here before the inner codec sees it, so an optional of a type that accepts
        // null itself, such as a JSON value, reads null as empty.
        if (v.is_null()) return std::optional<T>{};
        auto r = Codec<T>::decode(v, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
    static bj::value encode(const std::optional<T>& v) {
        // Empty becomes null here. Whether a record writes the key at all is decided earlier, in
        // encode_members.
        return v ? Codec<T>::encode(*v) : bj::value(nullptr);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> decode(const bj::value& v, DecodeContext& ctx) {
        if (!v.is_array()) return std::unexpected(invalid_type(ctx, v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.get_array().size());
        std::size_t i = 0;
        for (const auto& e : v.get_array()) {
            // The index becomes the path step of the element. It is popped only after success; on
            // failure the whole decode returns and the step stays on the context.
            ctx.push(i++);
            auto r = Codec<T>::decode(e, ctx);
            if (!r) return std::unexpected(std::move(r.error()));
            ctx.pop();
            out.push_back(std::move(*r));
        }
        return out;
    }
    static bj::value encode(const std::vector<T>& v) {
        bj::array a;
        a.reserve(v.size());
        for (const auto& e : v) a.push_back(Codec<T>::encode(e));
        return a;
    }
};

// A map keeps the later value of a repeated key.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> decode(const bj::value& v, DecodeContext& ctx) {
        if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "a map"));
        std::map<std::string, T> out;
        for (const auto& kv : v.get_object()) {
            ctx.push(kv.key());
            auto r = Codec<T>::decode(kv.value(), ctx);
            if (!r) return std::unexpected(std::move(r.error()));
            ctx.pop();
            out.insert_or_assign(std::string(kv.key()), std::move(*r));
        }
        return out;
    }
    // Keys are written in the map's sorted order, as a JSON object keeps the order of insertion.
    static bj::value encode(const std::map<std::string, T>& v) {
        bj::object o;
        o.reserve(v.size());
        for (const auto& [k, e] : v) o[k] = Codec<T>::encode(e);
        return o;
    }
};

namespace detail {

// The same lookup as options_of, for enumerations: the hook is found through the enumeration's
// namespace, and defaults apply without one.
template <class E>
constexpr EnumOptions enum_options_of() {
    if constexpr (requires(const E* p) { corvo_json_enum_options(p); })
        return corvo_json_enum_options(static_cast<const E*>(nullptr));
    else
        return EnumOptions{};
}

// An enumerator by its name, given as the name or as an object with the name as its only key and
// null as its value ({"open": null}); the object form only where `options` allow it on this road.
template <DescribedEnum E>
Result<E> decode_enum_name(const bj::value& v, DecodeContext& ctx, EnumOptions options) {
    // Points into the text or key held by `v`, without a copy, so it is good only while `v` lives.
    std::string_view s;
    // Stays null for the plain string form; otherwise it is the value beside the name, checked at
    // the end.
    const bj::value* unit = nullptr;
    if (v.is_string()) {
        s = v.get_string();
    } else if (options.name_only_from_text && ctx.from_text()) {
        return std::unexpected(invalid_type(ctx, v, "variant identifier"));
    } else if (v.is_object()) {
        const auto& o = v.get_object();
        // An empty object names no enumerator and one with several keys is ambiguous, so both are
        // refused before the key is read.
        if (o.size() != 1) return std::unexpected(invalid_value(ctx, v, "map with a single key"));
        s = o.begin()->key();
        unit = &o.begin()->value();
    } else {
        return std::unexpected(invalid_type(ctx, v, "string or map"));
    }
    std::optional<E> found;
    // Collected during the search so that the error can list the accepted names.
    std::vector<std::string_view> names;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        names.push_back(D.name);
        if (!found && s == D.name) found = D.value;
    });
    if (!found) {
        // Inside a secret the given name is replaced by the mask, because the error text would
        // otherwise repeat the secret value.
        std::string shown = ctx.in_secret() ? std::string(secret_mask) : std::string(s);
        return std::unexpected(ctx.error("unknown variant `" + shown + "`, expected " + one_of(names)));
    }
    // Checked after the name, so an unknown name is reported first. {"open": 1} finds `open` and
    // then fails here, as 1 is not null.
    if (unit && !unit->is_null()) return std::unexpected(invalid_type(ctx, *unit, "unit"));
    return *found;
}

}  // namespace detail

// Enumerations travel as the enumerator's name.
template <class E>
struct Codec<E, std::enable_if_t<detail::DescribedEnum<E>>> {
    static Result<E> decode(const bj::value& v, DecodeContext& ctx) {
        return detail::decode_enum_name<E>(v, ctx, detail::enum_options_of<E>());
    }
    static bj::value encode(E e) {
        std::string_view name;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
            // The walk does not stop at a match, so of two enumerators with equal values the later
            // one's name is written. Reading accepts either name.
            if (e == D.value) name = D.name;
        });
        return bj::value(name);
    }
};

namespace detail {

// "unknown field `x`, expected `a` or `b`" ("there are no fields" for a record without members).
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);

// One signature for members of all types, so a member found by its key at run time can be decoded
// through a table of function pointers. An empty result means success.
template <class T>
using MemberDecoder = std::optional<DecodeError> (*)(T&, const bj::value&, DecodeContext&);

// The member is assigned only after its value has decoded in full; on an error it keeps what it
// had.
template <class T, class D>
std::optional<DecodeError> decode_member(T& out, const bj::value& v, DecodeContext& ctx) {
    using M = std::remove_cvref_t<decltype(out.*D::pointer)>;
    auto r = Codec<M>::decode(v, ctx);
    if (!r) return std::move(r.error());
    out.*D::pointer = std::move(*r);
    return std::nullopt;
}

// What reading a record needs to know of each member, by member index.
template <class T>
struct MemberPlan {
    MemberDecoder<T> decode;
    std::string_view name;
    // Neither read nor written as JSON; the member keeps the value a fresh T gives it.
    bool skipped;
    // May be missing: the record's corvo_json_fill_default sets it, or without that hook it keeps
    // its initial value.
    bool defaulted;
    // A null leaves the initial value in place instead of going to the member's codec.
    bool null_as_default;
    bool optional;
    bool flattened;  // read from the record's whole object, not from a key of its own
};

// The members expand in the order of members_of, so entry i here and entry i of MemberTable
// describe the same member. The plan is a compile-time constant; the keys are strings built at run
// time and live in the table instead.
template <class T, template <class...> class L, class... D>
constexpr std::array<MemberPlan<T>, sizeof...(D)> plan_of(L<D...>) {
    [[maybe_unused]] constexpr auto opts = options_of<T>();
    return {{MemberPlan<T>{&decode_member<T, D>, std::string_view(D::name), listed(opts.skipped, D::name),
                           listed(opts.defaulted, D::name), listed(opts.null_as_default, D::name),
                           is_optional<std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>>::value,
                           flattened_member<T, D>()}...}};
}

template <class T>
inline constexpr auto member_plan = plan_of<T>(members_of<T>{});

template <class T>
using if_record = std::enable_if_t<Record<T>>;

template <class T>
inline constexpr bool has_flattened = !options_of<T>().flattened.empty();

// Writes the members of `v` into `o`, a flattened member's members in its place; `H` is the record
// whose options say whether an absent or empty member is written.
template <class H, class T>
void encode_members(bj::object& o, const T& v);

}  // namespace detail

// The kinds above and the records select their codec through the second parameter rather than
// through constraints: g++ 12 gives the members of a specialisation chosen among several
// constrained ones internal linkage, so every unit would keep its own copy. The record's members
// are defined below the class, not inside it, so that a record declared with
// CORVO_JSON_RECORD_EXTERN is read and written by the code of the one unit that instantiates it.
template <class T>
struct Codec<T, detail::if_record<T>> {
    static constexpr auto opts = detail::options_of<T>();

    static Result<T> decode(const bj::value& v, DecodeContext& ctx);
    // Separate from decode so that an outer record can have a flattened member read from the outer
    // record's own object.
    static Result<T> decode_object(const bj::object& o, DecodeContext& ctx);
    static Result<T> decode_array(const bj::array& a, DecodeContext& ctx);
    static std::span<const std::string_view> known_keys();
    static bj::value encode(const T& v);
};

template <class T>
Result<T> Codec<T, detail::if_record<T>>::decode(const bj::value& v, DecodeContext& ctx) {
    // A record may also come as an array of its members' values by position.
    if (v.is_array()) return decode_array(v.get_array(), ctx);
    if (!v.is_object()) {
        const std::string expected = "struct " + std::string(detail::name_of<T>());
        // With mask_found the message is put together here, asking unexpected_of for the form used
        // when the value found must not be shown.
        if constexpr (opts.mask_found)
            return std::unexpected(ctx.error("invalid type: " + unexpected_of(v, true) + ", expected " + expected));
        return std::unexpected(invalid_type(ctx, v, expected));
    }
    return decode_object(v.get_object(), ctx);
}

template <class T>
Result<T> Codec<T, detail::if_record<T>>::decode_object(const bj::object& o, DecodeContext& ctx) {
    // Members that no later step sets keep the values they have here: skipped ones, missing
    // optionals and nulls taken as default.
    T out{};
    // Repeated keys of known members are an error (text path only).
    if (const std::string* dup = ctx.duplicate_here(known_keys()))
        return std::unexpected(ctx.error("duplicate field `" + *dup + "`"));
    const detail::MemberTable& table = detail::member_table<T>();
    constexpr const auto& plan = detail::member_plan<T>;
    constexpr std::size_t count = plan.size();
    std::array<bool, count> seen{};
    std::size_t next = 0;  // keys mostly come in declaration order: try the next member first
    for (const auto& kv : o) {
        std::size_t found = count;
        // With members a, b, c and keys a, c: a matches at once and the guess moves to b; c misses
        // it, is found by the scan at index 2, and the guess becomes 3, past the end, so later
        // keys are scanned.
        if (next < count && kv.key() == table.keys[next]) {
            found = next;
        } else {
            for (std::size_t i = 0; i < count; ++i)
                if (kv.key() == table.keys[i]) {
                    found = i;
                    break;
                }
        }
        if (found == count) {  // not a member
            if constexpr (opts.refuse_unknown) return std::unexpected(ctx.error(detail::unknown_field(kv.key(), known_keys())));
            // An unknown key leaves the guess where it was, so an extra key between two members
            // does not cost the next one a scan.
            continue;
        }
        next = found + 1;
        // These members have an entry in the key table, so a key equal to theirs is found and
        // passed over here, not reported as unknown.
        if (plan[found].skipped || plan[found].flattened) continue;
        // Set before the null test, so a null taken as default counts as present: it neither
        // raises a missing field nor calls corvo_json_fill_default.
        seen[found] = true;
        if (plan[found].null_as_default && kv.value().is_null()) continue;
        ctx.push_member(kv.key(), table.secret[found] != 0);
        if (auto err = plan[found].decode(out, kv.value(), ctx)) return std::unexpected(std::move(*err));
        ctx.pop();
    }
    // Each flattened record is given the whole object and picks its own keys from it.
    if constexpr (detail::has_flattened<T>) {
        std::optional<DecodeError> err;
        boost::mp11::mp_for_each<detail::members_of<T>>([&](auto D) {
            if constexpr (detail::flattened_member<T, decltype(D)>()) {
                using M = std::remove_cvref_t<decltype(out.*D.pointer)>;
                // The walk over the members cannot be left early, so after an error the remaining
                // members return at once.
                if (err) return;
                // Repeated keys were checked above for the flattened members too, since known_keys
                // includes theirs. The flag is off for the nested read and put back afterwards,
                // also when that read fails, so later members are read under the caller's setting.
                const bool was_text = ctx.set_from_text(false);
                auto r = Codec<M>::decode_object(o, ctx);
                ctx.set_from_text(was_text);
                if (!r) err = std::move(r.error());
                else out.*D.pointer = std::move(*r);
            }
        });
        if (err) return std::unexpected(std::move(*err));
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (seen[i] || plan[i].skipped || plan[i].flattened) continue;
        // Tested before `optional`, so an optional member that is also listed as defaulted gets
        // the hook's value rather than staying as it is.
        if (plan[i].defaulted) {
            if constexpr (requires(T& t) { corvo_json_fill_default(t, std::string_view{}); })
                corvo_json_fill_default(out, plan[i].name);
            continue;
        }
        if (plan[i].optional) continue;
        // Reached by a required member without a key; the first such member in declaration order
        // is reported, under its wire key.
        return std::unexpected(ctx.error("missing field `" + table.keys[i] + "`"));
    }
    return out;
}

template <class T>
Result<T> Codec<T, detail::if_record<T>>::decode_array(const bj::array& a, DecodeContext& ctx) {
    constexpr std::size_t count = detail::wire_member_count<T>();
    T out{};
    std::optional<DecodeError> err;
    std::size_t pos = 0;
    // Two counters run side by side: `member` counts all members and indexes the key table, `pos`
    // counts array positions. With x skipped and y after it, y has index 1 but position 0.
    std::size_t member = 0;
    boost::mp11::mp_for_each<detail::members_of<T>>([&](auto D) {
        std::size_t index = member++;
        if (err || detail::listed(opts.skipped, D.name)) return;
        using M = std::remove_cvref_t<decltype(out.*D.pointer)>;
        if constexpr (detail::flattened_member<T, decltype(D)>()) {
            // Its members by position, in its place.
            constexpr std::size_t width = detail::wire_member_count<M>();
            // Both ends are held to the array's size, so a short array gives a short or empty
            // part. With 3 elements, pos 2 and width 2, the part is element 2 alone, and the
            // nested decode_array decides whether the one left over may be missing.
            const std::size_t from = std::min(pos, a.size());
            const std::size_t to = std::min(pos + width, a.size());
            // Advances by the full width even when the part was short, so the members after it
            // keep their positions.
            pos += width;
            bj::array part(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to));
            auto r = Codec<M>::decode_array(part, ctx);
            if (!r) err = std::move(r.error());
            else out.*D.pointer = std::move(*r);
            return;
        }
        std::size_t my = pos++;
        if (my >= a.size()) {
            // In array form only a defaulted member may be missing. An optional one still needs
            // its element, given as null, unlike in object form.
            if (detail::listed(opts.defaulted, D.name)) {
                if constexpr (requires(T& t) { corvo_json_fill_default(t, std::string_view{}); })
                    corvo_json_fill_default(out, std::string_view(D.name));
                return;
            }
            // The two lengths differ when a defaulted member was passed over. With 1 element, a
            // defaulted second member and a required third, short_array_at_field reports 2, the
            // third's position, and otherwise 1, the array's size.
            err = ctx.error("invalid length " + std::to_string(opts.short_array_at_field ? my : a.size()) +
                            ", expected struct " +
                            std::string(detail::name_of<T>()) + " with " + std::to_string(count) +
                            (count == 1 ? " element" : " elements"));
            return;
        }
        if (a[my].is_null() && detail::listed(opts.null_as_default, D.name)) return;
        // The secrecy comes from the member index, not the position, as the table has entries for
        // skipped members as well.
        ctx.push(my, detail::member_table<T>().secret[index] != 0);
        auto r = Codec<M>::decode(a[my], ctx);
        if (!r) {
            err = std::move(r.error());
            return;
        }
        ctx.pop();
        out.*D.pointer = std::move(*r);
    });
    if (err) return std::unexpected(std::move(*err));
    // Checked last, so an error in an element is reported before surplus elements. A flattened
    // part never exceeds its width and cannot fail here.
    if (a.size() > count) return std::unexpected(too_many_elements(ctx, a.size(), count));
    return out;
}

template <class T>
std::span<const std::string_view> Codec<T, detail::if_record<T>>::known_keys() {
    // A flattened record contributes its own keys in its place, at any depth, and skipped members
    // are left out. The list serves the duplicate check and the text of the unknown-field error.
    static const std::vector<std::string> owned = [] {
        std::vector<std::string> k;
        boost::mp11::mp_for_each<detail::members_of<T>>([&](auto D) {
            if constexpr (detail::flattened_member<T, decltype(D)>()) {
                using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
                for (auto key : Codec<M>::known_keys()) k.emplace_back(key);
            } else if (!detail::listed(opts.skipped, D.name)) {
                k.push_back(detail::key_of<T>(D.name));
            }
        });
        return k;
    }();
    // The views point into `owned`, which must be built first and never change. Both are static,
    // so the returned span outlives the call.
    static const std::vector<std::string_view> views(owned.begin(), owned.end());
    return views;
}

template <class T>
bj::value Codec<T, detail::if_record<T>>::encode(const T& v) {
    // An upper bound for the reservation: absent or empty members may be left out.
    constexpr std::size_t members = detail::wire_member_count<T>();
    bj::object o;
    o.reserve(members);
    detail::encode_members<T>(o, v);
    return o;
}

template <class H, class T>
void detail::encode_members(bj::object& o, const T& v) {
    constexpr auto opts = options_of<T>();
    // T's options give the keys and the skipped members, H's the rules for absent and empty
    // values. H is passed on unchanged into flattened records, so the outermost record's lists are
    // matched against the nested member names too.
    constexpr auto written = options_of<H>();
    const MemberTable& table = member_table<T>();
    std::size_t index = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
        std::size_t my = index++;
        if (listed(opts.skipped, D.name)) return;
        using M = std::remove_cvref_t<decltype(v.*D.pointer)>;
        if constexpr (flattened_member<T, decltype(D)>()) {
            encode_members<H>(o, v.*D.pointer);
            return;
        }
        // An empty optional is left out by default. With null_for_absent it is written as null,
        // unless the member is listed in left_out_when_absent.
        if constexpr (is_optional<M>::value) {
            if (!(v.*D.pointer).has_value() &&
                (!written.null_for_absent || listed(written.left_out_when_absent, D.name)))
                return;
        }
        // Applies to types with an empty() member, such as strings, vectors and maps; an optional
        // has none and is settled above.
        if constexpr (requires { (v.*D.pointer).empty(); }) {
            if (!written.left_out_when_empty.empty() && (v.*D.pointer).empty() &&
                listed(written.left_out_when_empty, D.name))
                return;
        }
        // Assignment by key keeps the keys unique: if a flattened member and an own member share a
        // key, the later one in member order replaces the value.
        o[table.keys[my]] = Codec<M>::encode(v.*D.pointer);
    });
}


namespace detail {

// The `name: value` pairs of a record's members, a flattened member's in its place.
template <class T>
void debug_members(std::string& out, const T& v, bool& first) {
    // `first` is shared by reference with the nested calls, so the separators stay right where a
    // flattened record's members begin and end. Names are the C++ member names, not wire keys, and
    // skipped members are shown too.
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
        if constexpr (flattened_member<T, decltype(D)>()) {
            debug_members(out, v.*D.pointer, first);
        } else {
            out += first ? " " : ", ";
            first = false;
            out += D.name;
            out += ": ";
            // A secret member's value is not formatted at all, whatever its type, so nothing
            // nested in it reaches the text.
            if (secret_member<T>(D.name)) out += secret_mask;
            else debug_append(out, v.*D.pointer);
        }
    });
}
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
}  // namespace detail

// The first matching branch wins, so the order matters: a type's own corvo_json_debug comes before
// all built-in forms, and bool before the arithmetic types, which include it.
template <class T>
void debug_append(std::string& out, const T& v) {
    if constexpr (requires { corvo_json_debug(v); }) {
        out += corvo_json_debug(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        out += debug_quoted(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        out += to_text(bj::value(v));
    } else if constexpr (std::is_same_v<T, bj::value>) {
        // Free-form JSON has no described members to mark as secret, so its masking is left to
        // append_masked.
        append_masked(out, v);
    } else if constexpr (std::is_same_v<T, bj::object>) {
        append_masked(out, bj::value(v));
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) {
            out += "Some(";
            debug_append(out, *v);
            out += ")";
        } else {
            out += "None";
        }
    } else if constexpr (detail::is_vector<T>::value) {
        out += "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            debug_append(out, e);
        }
        out += "]";
    } else if constexpr (detail::DescribedEnum<T>) {
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) {
            // Debug text shows the name in Pascal case, while the JSON form keeps the enumerator's
            // name as declared.
            if (v == D.value) out += detail::pascal_case(D.name);
        });
    } else if constexpr (detail::Record<T>) {
        // A record named Point with x = 1 and y = 2 gives `Point { x: 1, y: 2 }`. `first` stays
        // true when no member was written, and the result is then `Point {}`.
        out += detail::name_of<T>();
        out += " {";
        bool first = true;
        detail::debug_members(out, v, first);
        out += first ? "}" : " }";
    } else {
        // Types without a branch above, std::map among them, are shown as a question mark instead
        // of failing to compile.
        out += "?";
    }
}

}  // namespace corvo::json
