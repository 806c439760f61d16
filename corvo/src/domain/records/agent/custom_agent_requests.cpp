#include "domain/records/agent/custom_agent_requests.hpp"

#include <algorithm>

namespace corvo::agent {
namespace {

// The one-member record a request's tool item is read as, named as the stored one is.
struct RequestToolItem {
    BuiltInToolGroup value = BuiltInToolGroup::readonly;
};
BOOST_DESCRIBE_STRUCT(RequestToolItem, (), (value))
[[maybe_unused]] constexpr std::string_view corvo_json_name(const RequestToolItem*) { return "BuiltInToolItem"; }

}  // namespace
}  // namespace corvo::agent

namespace corvo::json {

Result<agent::BuiltInToolList> Codec<agent::BuiltInToolList>::decode(const bj::value& v, DecodeContext& ctx) {
    auto items = Codec<std::vector<agent::RequestToolItem>>::decode(v, ctx);
    if (!items) return std::unexpected(std::move(items.error()));
    agent::BuiltInToolList out;
    out.items.reserve(items->size());
    for (const auto& item : *items) out.items.push_back({Codec<agent::BuiltInToolGroup>::encode(item.value).as_string().c_str()});
    return out;
}

Result<agent::MemberSet> Codec<agent::MemberSet>::decode(const bj::value& v, DecodeContext& ctx) {
    auto ids = Codec<std::vector<std::string>>::decode(v, ctx);
    if (!ids) return std::unexpected(std::move(ids.error()));
    agent::MemberSet out;
    for (auto& id : *ids)
        if (std::find(out.ids.begin(), out.ids.end(), id) == out.ids.end()) out.ids.push_back(std::move(id));
    return out;
}

}  // namespace corvo::json
