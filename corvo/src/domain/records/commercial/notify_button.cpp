#include "domain/records/commercial/notify_button.hpp"

namespace corvo::commercial {

std::string corvo_json_debug(NotifyType t) {
    switch (t) {
        case NotifyType::Remind: return "Remind";
        case NotifyType::QueueWhenFastFinish: return "QueueWhenFastFinish";
        case NotifyType::Exhaust: return "Exhaust";
        case NotifyType::MaxModeUsage: return "MaxModeUsage";
        case NotifyType::PaygoStart: return "PaygoStart";
        case NotifyType::PaygoUsage: return "PaygoUsage";
    }
    return std::to_string(static_cast<unsigned>(t));
}

}  // namespace corvo::commercial

namespace corvo::json {

Result<commercial::NotifyType> Codec<commercial::NotifyType>::decode(const bj::value& v, DecodeContext& ctx) {
    auto n = Codec<std::uint8_t>::decode(v, ctx);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n < 1 || *n > 6)
        return std::unexpected(ctx.error("invalid value: " + std::to_string(*n) + ", expected one of: 1, 2, 3, 4, 5, 6"));
    return static_cast<commercial::NotifyType>(*n);
}

}  // namespace corvo::json
