/*
 * Supplies the parts of the stream event types that are not plain records: the default timed read
 * of an event source, debug names, and the enumeration codecs. The codecs treat unknown input
 * differently: an unfamiliar context name becomes `Other`, while an unfamiliar security number is
 * an error that fails the record holding it.
 */
#include "domain/records/adapter/llm_stream_event.hpp"

#include <string_view>

namespace corvo::adapter {

namespace {

// Indexed by the numeric value of `ContextKind`, so the order must follow the enumerators:
// "plan_mode" at index 2 is `ContextKind::plan_mode`. `Other` has no entry and must stay last.
constexpr std::string_view context_kind_names[] = {"pending_message", "todo_list", "plan_mode", "multi_rules"};

}  // namespace

// Ignores the token. A source that returns true from `times_reads` has to override this and
// `next_before`.
void LLMEventSource::stop_on(base::CancellationToken) {}

boost::asio::awaitable<TimedStreamItem> LLMEventSource::next_before(std::chrono::steady_clock::time_point) {
    // An awaitable can only be moved, and awaiting it consumes it.
    auto reading = next();
    auto item = co_await std::move(reading);
    // `timed_out` is false on this path, so an empty item here means the stream ended.
    co_return TimedStreamItem{false, std::move(item)};
}

std::string corvo_json_debug(ContextKind k) {
    switch (k) {
        case ContextKind::pending_message: return "PendingMessage";
        case ContextKind::todo_list: return "TodoList";
        case ContextKind::plan_mode: return "PlanMode";
        case ContextKind::multi_rules: return "MultiRules";
        case ContextKind::Other: break;
    }
    return "Other";
}

std::string corvo_json_debug(ContentSecurityAction a) { return a == ContentSecurityAction::Block ? "Block" : "Desensitize"; }

std::string corvo_json_debug(ContentSecurityExecutePoint p) {
    return p == ContentSecurityExecutePoint::Pre ? "Pre" : "Post";
}

}  // namespace corvo::adapter

namespace corvo::json {

using adapter::ContentSecurityAction;
using adapter::ContentSecurityExecutePoint;
using adapter::ContextKind;

Result<ContextKind> Codec<ContextKind>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "a string"));
    for (std::size_t i = 0; i < std::size(adapter::context_kind_names); ++i)
        if (v.get_string() == adapter::context_kind_names[i]) return static_cast<ContextKind>(i);
    // Not an error, so one new name does not fail a whole list of contexts.
    return ContextKind::Other;
}

bj::value Codec<ContextKind>::encode(ContextKind k) {
    // `Other` is 4, past the four names, and falls through to "other"; the name originally
    // received is not kept.
    const auto i = static_cast<std::size_t>(k);
    if (i < std::size(adapter::context_kind_names)) return bj::value(adapter::context_kind_names[i]);
    return bj::value("other");
}

Result<ContentSecurityAction> Codec<ContentSecurityAction>::decode(const bj::value& v, DecodeContext& ctx) {
    auto n = Codec<std::int32_t>::decode(v, ctx);
    if (!n) return std::unexpected(std::move(n.error()));
    // Checked before the cast, so a 3 gives "Invalid action_type: 3" and no value outside the
    // enumeration is made.
    if (*n != 1 && *n != 2) return std::unexpected(ctx.error("Invalid action_type: " + std::to_string(*n)));
    return static_cast<ContentSecurityAction>(*n);
}

Result<ContentSecurityExecutePoint> Codec<ContentSecurityExecutePoint>::decode(const bj::value& v,
                                                                              DecodeContext& ctx) {
    auto n = Codec<std::int32_t>::decode(v, ctx);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n != 1 && *n != 2) return std::unexpected(ctx.error("Invalid execute_point: " + std::to_string(*n)));
    return static_cast<ContentSecurityExecutePoint>(*n);
}

}  // namespace corvo::json
