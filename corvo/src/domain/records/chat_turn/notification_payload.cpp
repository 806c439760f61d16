/*
 * Turns a notice into one flat JSON object and back. Decoding takes "notification_type" out of the
 * object, finds its place in `tags`, and hands the remaining keys to the codec of that kind;
 * encoding writes the tag first and then adds the kind's keys beside it. The variant's index, the
 * `tags` table and the case numbers in decode are the same numbering, so a kind that is added or
 * moved must change in all three together.
 */
#include "domain/records/chat_turn/notification_payload.hpp"

#include <array>
#include <limits>

namespace corvo::chat_turn {

namespace {

// Position i holds the tag of the variant's alternative i: a QueueNotice has index 2, so it is
// written as "queue", and decode finds "queue" at 2 and takes case 2.
constexpr std::array<std::string_view, 8> tags = {"commercial_remind", "commercial_exhaust", "queue",
                                                  "max_mode_usage",    "paygo_start",        "paygo_usage",
                                                  "content_filter_warning", "unknown"};

}  // namespace

// The notice must hold a value: a variant left valueless by an exception has index variant_npos,
// which lies outside the table.
std::string_view notification_tag(const NotificationPayload& n) { return tags[n.index()]; }

std::string corvo_json_debug(const NotificationPayload& n) { return json::to_json_text(n); }
std::string corvo_json_debug(ContentFilterActionType v) { return std::to_string(static_cast<int>(v)); }
std::string corvo_json_debug(ContentFilterExecutePoint v) { return std::to_string(static_cast<int>(v)); }

}  // namespace corvo::chat_turn

namespace corvo::json {

namespace {

using namespace chat_turn;

// Shared by the two content-filter enums; `key` serves just the error text. For "action_type", 2
// gives Desensitize, while 3 fails with "Invalid action_type: 3".
template <class E>
Result<E> decode_code(const bj::value& v, DecodeContext& ctx, std::string_view key) {
    auto code = Codec<std::int32_t>::decode(v, ctx);
    if (!code) return std::unexpected(std::move(code.error()));
    // The range is tested before the cast, because a static_cast would accept a number that no
    // enumerator has.
    if (*code == 1 || *code == 2) return static_cast<E>(*code);
    return std::unexpected(ctx.error("Invalid " + std::string(key) + ": " + std::to_string(*code)));
}

// Fits the kinds whose single member is a CommercialPayload, since T is built by aggregate
// initialization from it.
template <class T>
Result<T> with_payload(const bj::object& rest, DecodeContext& ctx) {
    auto payload = Codec<CommercialPayload>::decode(bj::value(rest), ctx);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return T{std::move(*payload)};
}

// Flattens the payload into `out`. emplace leaves a key that is already there untouched, so what
// the caller wrote first stays.
void append_payload(bj::object& out, const CommercialPayload& p) {
    auto encoded = Codec<CommercialPayload>::encode(p);
    for (auto& kv : encoded.as_object()) out.emplace(kv.key(), kv.value());
}

}  // namespace

Result<ContentFilterActionType> Codec<ContentFilterActionType>::decode(const bj::value& v, DecodeContext& ctx) {
    return decode_code<ContentFilterActionType>(v, ctx, "action_type");
}

Result<ContentFilterExecutePoint> Codec<ContentFilterExecutePoint>::decode(const bj::value& v, DecodeContext& ctx) {
    return decode_code<ContentFilterExecutePoint>(v, ctx, "execute_point");
}

Result<NotificationPayload> Codec<NotificationPayload>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "internally tagged enum NotificationPayload"));
    constexpr std::array<std::string_view, 1> tag_key = {"notification_type"};
    // Asked of the context because a parsed object holds each key once, so a repeated tag can't be
    // seen in `v` itself.
    if (const std::string* dup = ctx.duplicate_here(tag_key))
        return std::unexpected(ctx.error("duplicate field `" + *dup + "`"));
    const bj::object& o = v.as_object();
    const bj::value* tag = nullptr;
    // The kind's keys without the tag, copied so that the kind's codec doesn't meet
    // "notification_type" and the queue case can erase from it.
    bj::object rest;
    for (const auto& kv : o) {
        if (kv.key() == "notification_type") tag = &kv.value();
        else rest.emplace(kv.key(), kv.value());
    }
    if (!tag) return std::unexpected(ctx.error("missing field `notification_type`"));
    // Each way out from here must pop what was pushed, and the errors are made before the pop,
    // while the key is still on the context.
    ctx.push("notification_type");
    // The table's size stands for "not found", as no tag has that index.
    std::size_t index = tags.size();
    if (!tag->is_string()) {
        auto e = invalid_type(ctx, *tag, "variant identifier");
        ctx.pop();
        return std::unexpected(std::move(e));
    }
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (tag->as_string() == tags[i]) index = i;
    if (index == tags.size()) {
        auto e = ctx.error("unknown variant `" + std::string(tag->as_string()) + "`, expected " + one_of(tags));
        ctx.pop();
        return std::unexpected(std::move(e));
    }
    ctx.pop();
    switch (index) {
        case 0: return with_payload<CommercialRemind>(rest, ctx);
        case 1: return with_payload<CommercialExhaust>(rest, ctx);
        // The queue's own two keys lie beside the payload's keys, so they are read by hand and the
        // rest goes to the payload codec. Both are required; when both are missing, `position` is
        // the one reported.
        case 2: {
            QueueNotice q;
            auto take = [&](std::string_view key) -> const bj::value* {
                auto it = rest.find(key);
                return it == rest.end() ? nullptr : &it->value();
            };
            const bj::value* position = take("position");
            if (!position) return std::unexpected(ctx.error("missing field `position`"));
            ctx.push("position");
            auto p = Codec<std::uint32_t>::decode(*position, ctx);
            // Popped before the result is tested, so failure and success leave the context the
            // same.
            ctx.pop();
            if (!p) return std::unexpected(std::move(p.error()));
            const bj::value* fast = take("is_fast_finish");
            if (!fast) return std::unexpected(ctx.error("missing field `is_fast_finish`"));
            ctx.push("is_fast_finish");
            auto f = Codec<bool>::decode(*fast, ctx);
            ctx.pop();
            if (!f) return std::unexpected(std::move(f.error()));
            // Erased only after both are decoded, because `position` and `fast` point into `rest`
            // and erasing can move or destroy what they point at.
            rest.erase("position");
            rest.erase("is_fast_finish");
            auto payload = Codec<CommercialPayload>::decode(bj::value(rest), ctx);
            if (!payload) return std::unexpected(std::move(payload.error()));
            q.position = *p;
            q.is_fast_finish = *f;
            q.payload = std::move(*payload);
            return q;
        }
        case 3: {
            auto m = Codec<MaxModeUsage>::decode(bj::value(rest), ctx);
            if (!m) return std::unexpected(std::move(m.error()));
            return *m;
        }
        case 4: return with_payload<PaygoStart>(rest, ctx);
        case 5: return with_payload<PaygoUsage>(rest, ctx);
        case 6: {
            auto w = Codec<ContentFilterWarning>::decode(bj::value(rest), ctx);
            if (!w) return std::unexpected(std::move(w.error()));
            return *w;
        }
        // Reached for index 7, the literal tag "unknown"; other unlisted tags have already failed
        // above. Keys beside the tag are dropped.
        default: return UnknownNotice{};
    }
}

bj::value Codec<NotificationPayload>::encode(const NotificationPayload& v) {
    bj::object out;
    out.emplace("notification_type", notification_tag(v));
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            // Each alternative has its own key layout, chosen at compile time. An UnknownNotice
            // matches no branch and is written as the tag alone.
            if constexpr (std::is_same_v<N, QueueNotice>) {
                out.emplace("position", n.position);
                out.emplace("is_fast_finish", n.is_fast_finish);
                append_payload(out, n.payload);
            } else if constexpr (std::is_same_v<N, MaxModeUsage> || std::is_same_v<N, ContentFilterWarning>) {
                bj::value encoded = Codec<N>::encode(n);
                for (auto& kv : encoded.as_object()) out.emplace(kv.key(), kv.value());
            } else if constexpr (!std::is_same_v<N, UnknownNotice>) {
                append_payload(out, n.payload);
            }
        },
        v);
    return out;
}

}  // namespace corvo::json
