#pragma once
// Values of the record codec written straight to compact JSON text: the bytes of
// `to_text(encode(v))`, without building the JSON value first. Records written by the codec's
// own record form, their optionals, lists, texts, flags and integers are written here member by
// member, a text that holds its quoted form (`base::QuotedText`) by that form, an enumeration
// whose variants carry data by its variant's name and payload; a codec that writes its own text
// (`Codec<T>::append_text(std::string&, const T&)`, the same bytes) writes it; every other kind
// (plain enumerations, floating point numbers, maps, free JSON, records with a wire form of their
// own) is written from the value its codec makes.
// `encoded_size` is the length of that text, counted without writing it. `serialized_text` writes
// the bytes of Boost.JSON's `serialize(encode(v))` the same way, for the bodies of the back end's
// JSON calls: there every value a codec makes, and a codec's own text, goes through the serializer,
// whose numbers other than integers have a form of their own (1E0, 5E-1).

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_tagged.hpp"
#include "corvo/base/json_text_size.hpp"
#include "corvo/base/json_text_spans.hpp"
#include "corvo/base/quoted_text.hpp"
#include "corvo/base/shared_value.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace corvo::json {

template <class T>
void append_encoded(std::string& out, const T& v);

template <class T>
std::size_t encoded_size(const T& v);

template <class T>
std::string encoded_text(const T& v) {
    std::string out;
    append_encoded(out, v);
    return out;
}

template <class T>
std::string serialized_text(const T& v);

// The same text as plain stretches and spans: a codec that hands on spans of its own
// (`Codec<T>::append_spans(SpannedText&, const T&)`) writes them; the rest is plain text.
template <class T>
void append_spanned(SpannedText& out, const T& v);

namespace detail {

// The writer's output when only the length of the text is wanted.
struct SizeOut {
    std::size_t size = 0;
    SizeOut& operator+=(char) {
        ++size;
        return *this;
    }
    void append(const char*, std::size_t n) { size += n; }
};

// The writer's output for the serializer's bytes: texts, flags and integers are written as
// `append_text` writes them, every value a codec makes by the serializer.
struct SerializedOut {
    std::string text;
    SerializedOut& operator+=(char c) {
        text += c;
        return *this;
    }
    void append(const char* data, std::size_t n) { text.append(data, n); }
};

inline void put_quoted(std::string& out, std::string_view text) { append_quoted(out, text); }
inline void put_quoted(SizeOut& out, std::string_view text) { out.size += quoted_size(text); }
inline void put_quoted(SerializedOut& out, std::string_view text) { append_quoted(out.text, text); }
inline void put_value(std::string& out, const bj::value& v) { append_text(out, v); }
inline void put_value(SizeOut& out, const bj::value& v) { out.size += text_size(v); }
inline void put_quoted(SpannedText& out, std::string_view text) { append_quoted(out.buffer(), text); }
inline void put_value(SpannedText& out, const bj::value& v) { append_text(out.buffer(), v); }
void put_value(SerializedOut& out, const bj::value& v);

template <class T>
struct is_shared_value : std::false_type {};
template <class T>
struct is_shared_value<base::SharedValue<T>> : std::true_type {};

template <class Out, class T>
void write_encoded(Out& out, const T& v);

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

template <class Out, class T>
void append_integer(Out& out, T v) {
    char buffer[24];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, static_cast<std::size_t>(written.ptr - buffer));
}

// The members of `v`, a flattened member's in its place; `H` is the record whose options say
// whether an absent or empty member is written.
template <class H, class Out, class T>
void append_members(Out& out, const T& v, bool& first) {
    constexpr auto opts = options_of<T>();
    constexpr auto written = options_of<H>();
    const auto& keys = quoted_keys<T>();
    std::size_t index = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
        // The member's options are known when compiling: only its value is looked at here.
        using Member = decltype(D);
        std::size_t my = index++;
        if constexpr (listed(opts.skipped, Member::name)) return;
        using M = std::remove_cvref_t<decltype(v.*D.pointer)>;
        if constexpr (flattened_member<T, Member>()) {
            append_members<H>(out, v.*D.pointer, first);
            return;
        } else {
            if constexpr (is_optional<M>::value) {
                constexpr bool left_out =
                    !written.null_for_absent || listed(written.left_out_when_absent, Member::name);
                if (left_out && !(v.*D.pointer).has_value()) return;
            }
            if constexpr (requires { (v.*D.pointer).empty(); }) {
                if constexpr (listed(written.left_out_when_empty, Member::name))
                    if ((v.*D.pointer).empty()) return;
            }
            const std::string& key = keys[my];
            const std::size_t skip = first ? 1 : 0;
            out.append(key.data() + skip, key.size() - skip);
            first = false;
            write_encoded(out, v.*D.pointer);
        }
    });
}

// One alternative of an enumeration written by variant name: "Name", or {"Name": payload}.
template <class Out, class A>
void append_alternative(Out& out, const A& a) {
    if constexpr (UnitAlternative<A>) {
        put_quoted(out, A::tag);
    } else {
        out += '{';
        put_quoted(out, A::tag);
        out += ':';
        if constexpr (FieldsAlternative<A>) write_encoded(out, a);
        else write_encoded(out, a.value);
        out += '}';
    }
}

// A shared value as a span of its own when its text is long: without its text when its slot
// holds a form, which the text can always be made again beside.
template <class T>
void append_shared(SpannedText& out, const base::SharedValue<T>& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (v->size() < shared_span_min) {
            put_quoted(out, *v);
            return;
        }
    }
    auto slot = v.span_slot();
    if (!slot) {
        write_encoded(out, v.get());
        return;
    }
    const auto remake = [&v] {
        return [held = v.share()]() -> std::optional<std::string> { return encoded_text(*held); };
    };
    if (auto form = slot->kept()) {
        out.append_span(TextSpan{std::move(slot), nullptr, std::move(form), remake()});
        return;
    }
    std::string& buffer = out.buffer();
    const std::size_t at = buffer.size();
    write_encoded(buffer, v.get());
    if (buffer.size() - at < shared_span_min) return;
    auto text = std::make_shared<std::string>(buffer, at);
    buffer.resize(at);
    out.append_span(TextSpan{std::move(slot), std::move(text), nullptr, remake()});
}

template <class Out, class T>
void append_record(Out& out, const T& v) {
    out += '{';
    bool first = true;
    append_members<T>(out, v, first);
    out += '}';
}

template <class Out, class T>
void write_encoded(Out& out, const T& v) {
    if constexpr (std::is_same_v<T, bj::value>) {
        put_value(out, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        put_quoted(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v) out.append("true", 4);
        else out.append("false", 5);
    } else if constexpr (std::is_integral_v<T>) {
        append_integer(out, v);
    } else if constexpr (is_optional<T>::value) {
        if (v) write_encoded(out, *v);
        else out.append("null", 4);
    } else if constexpr (std::is_same_v<T, base::QuotedText>) {
        out.append(v.quoted().data(), v.quoted().size());
    } else if constexpr (is_shared_value<T>::value) {
        if constexpr (std::is_same_v<Out, SpannedText>) append_shared(out, v);
        else write_encoded(out, v.get());
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            write_encoded(out, e);
        }
        out += ']';
    } else if constexpr (std::is_same_v<Out, SpannedText> && requires { Codec<T>::append_spans(out, v); }) {
        Codec<T>::append_spans(out, v);
    } else if constexpr (requires(std::string& text) { Codec<T>::append_text(text, v); } &&
                         !std::is_same_v<Out, SerializedOut>) {
        if constexpr (std::is_same_v<Out, std::string>) {
            Codec<T>::append_text(out, v);
        } else if constexpr (std::is_same_v<Out, SpannedText>) {
            Codec<T>::append_text(out.buffer(), v);
        } else {
            std::string text;
            Codec<T>::append_text(text, v);
            out.append(text.data(), text.size());
        }
    } else if constexpr (requires { Codec<T>::by_variant_name; }) {
        std::visit([&out](const auto& a) { append_alternative(out, a); }, static_cast<const typename T::variant_type&>(v));
    } else if constexpr (CodecRecord<T>) {
        append_record(out, v);
    } else {
        put_value(out, Codec<T>::encode(v));
    }
}

}  // namespace detail

template <class T>
void append_encoded(std::string& out, const T& v) {
    detail::write_encoded(out, v);
}

template <class T>
std::string serialized_text(const T& v) {
    detail::SerializedOut out;
    detail::write_encoded(out, v);
    return std::move(out.text);
}

template <class T>
void append_spanned(SpannedText& out, const T& v) {
    detail::write_encoded(out, v);
}

template <class T>
std::size_t encoded_size(const T& v) {
    detail::SizeOut out;
    detail::write_encoded(out, v);
    return out.size;
}

}  // namespace corvo::json
