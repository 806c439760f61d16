/*
 * Fetches team agents and rebuilds each item of the reply in the record callers see, with a usable
 * avatar URL added. Both methods take the same path: call the endpoint, collect the storage
 * references among the avatars, resolve them together in one call, then look each one up while
 * converting. A failed endpoint call ends the method with its error, while a failed avatar lookup
 * costs only the URLs.
 */
#include "domain/adapter/team_agent_gateway.hpp"

#include "domain/adapter/endpoints.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <map>

namespace corvo::adapter {

namespace {

using UrlMap = std::map<std::string, std::string>;

// A template because list and details items are different types; `avatar` is the only member it
// needs. Repeats are kept, so two agents sharing one avatar put it in twice.
template <class Item>
std::vector<std::string> object_storage_avatars(const std::vector<Item>& items) {
    std::vector<std::string> uris;
    for (const auto& item : items)
        if (item.avatar && is_object_storage_reference(*item.avatar)) uris.push_back(*item.avatar);
    return uris;
}

// A plain URL passes through and a reference becomes its mapped URL, or nothing when the map lacks
// it. With urls {"vessa-a": "u1"}, "vessa-a" gives "u1", "vessa-b" gives nothing and "pic.png"
// gives "pic.png".
std::optional<std::string> avatar_url(const std::optional<std::string>& avatar, const UrlMap& urls) {
    if (!avatar) return std::nullopt;
    if (!is_object_storage_reference(*avatar)) return *avatar;
    auto it = urls.find(*avatar);
    if (it == urls.end()) return std::nullopt;
    return it->second;
}

// Keeps absent and empty apart in the log: absent prints None, while an empty text still prints
// inside Some(...).
std::string debug_option(const std::optional<std::string>& text) {
    return text ? "Some(" + json::debug_quoted(*text) + ")" : "None";
}

// Entries come out in key order, since the map is sorted; an empty map prints {}.
std::string debug_map(const UrlMap& urls) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : urls) {
        if (!first) out += ", ";
        first = false;
        out += json::debug_quoted(k) + ": " + json::debug_quoted(v);
    }
    return out + "}";
}

}  // namespace

// A case-sensitive test of the prefix alone: "vessa-1" matches, "Vessa-1" and an empty text do
// not. It stands outside the unnamed namespaces because the header declares it for other callers.
bool is_object_storage_reference(std::string_view avatar) {
    return avatar.starts_with("vessa://") || avatar.starts_with("vessa-");
}

namespace {

// The URLs of the object-storage avatars; a failed lookup is logged and leaves them without URL.
boost::asio::awaitable<UrlMap> convert_avatars(GatewayCalls calls, chat::AgentContext context,
                                               std::vector<std::string> uris) {
    // With no references to resolve, the resource call is skipped altogether.
    if (uris.empty()) co_return UrlMap{};
    auto urls = co_await calls.get_resource_urls(context, std::move(uris));
    if (!urls) {
        CORVO_LOG_WARN("[TeamAgent] Failed to convert avatar URIs: {}", http::display_text(urls.error()));
        // An empty map instead of an error lets the agents still be returned; avatar_url then
        // finds no match and leaves each reference without a URL.
        co_return UrlMap{};
    }
    co_return std::move(*urls);
}

}  // namespace

GatewayCallResult<TeamAgentListResponse> GatewayTeamAgents::team_agent_list(chat::AgentContext context,
                                                                            TeamAgentListRequest request) {
    BackendTeamAgentListRequest backend;
    // An absent page size or index becomes 10 or 0, the same values as the backend record's
    // defaults.
    backend.page_size = request.page_size.value_or(10);
    backend.page_index = request.page_index.value_or(0);
    auto reply = co_await endpoints::team_agent_list(calls_.client_for(context), backend);
    // Only a failed call ends here. The reply's own `code` is not checked, just copied out below
    // for the caller to judge.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The references are copied, not moved, because the loop below still needs each item's avatar.
    std::vector<std::string> uris = object_storage_avatars(reply->agents);
    UrlMap urls = co_await convert_avatars(calls_, context, std::move(uris));
    TeamAgentListResponse out;
    out.count = reply->count;
    out.code = reply->code;
    out.message = std::move(reply->message);
    for (auto& item : reply->agents) {
        TeamAgentListItem converted;
        // Must come before `item.avatar` is moved out further down, or the lookup would read a
        // moved-from string.
        converted.avatar_url = avatar_url(item.avatar, urls);
        converted.agent_id = std::move(item.agent_id);
        converted.name = std::move(item.name);
        converted.version = item.version;
        converted.agent_state = item.agent_state;
        converted.agent_env = item.agent_env;
        // The status repeats the backend's state, so both output members hold the same value.
        converted.agent_status = item.agent_state;
        converted.created_by = std::move(item.created_by);
        converted.last_updated_at = item.last_updated_at;
        converted.avatar = std::move(item.avatar);
        converted.description = std::move(item.description);
        out.agents.push_back(std::move(converted));
    }
    co_return out;
}

GatewayCallResult<TeamAgentDetailsResponse> GatewayTeamAgents::team_agent_details(chat::AgentContext context,
                                                                                  TeamAgentDetailsRequest request) {
    // The ids go out as given; an empty list is sent too.
    BackendTeamAgentDetailsRequest backend{std::move(request.agent_ids)};
    auto reply = co_await endpoints::team_agent_details(calls_.client_for(context), std::move(backend));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    std::vector<std::string> uris = object_storage_avatars(reply->agents);
    UrlMap urls = co_await convert_avatars(calls_, context, std::move(uris));
    CORVO_LOG_INFO("[TeamAgent][Details] avatar_url_map: {}", debug_map(urls));
    TeamAgentDetailsResponse out;
    out.count = reply->count;
    out.code = reply->code;
    out.message = std::move(reply->message);
    for (auto& item : reply->agents) {
        CORVO_LOG_INFO("[TeamAgent][Details] Backend avatar for {}: {}", item.agent_id, debug_option(item.avatar));
        TeamAgentDetailsItem converted;
        // Worked out first because this and the log below read `item.avatar` and `item.agent_id`,
        // which are moved away after them.
        converted.avatar_url = avatar_url(item.avatar, urls);
        if (item.avatar && is_object_storage_reference(*item.avatar))
            CORVO_LOG_INFO("[TeamAgent][Details] Converted avatar for {}: {} -> {}", item.agent_id,
                           json::debug_quoted(*item.avatar), debug_option(converted.avatar_url));
        converted.agent_id = std::move(item.agent_id);
        converted.name = std::move(item.name);
        converted.prompt = std::move(item.prompt);
        converted.tools = std::move(item.tools);
        converted.mcps = std::move(item.mcps);
        // The backend's sub-agent type differs from TeamAgentSub, so each is rebuilt from its name
        // and description.
        for (auto& sub : item.sub_agent)
            converted.sub_agent.push_back(TeamAgentSub{std::move(sub.unique_name), std::move(sub.description)});
        converted.avatar = std::move(item.avatar);
        converted.description = std::move(item.description);
        converted.version = item.version;
        converted.agent_env = item.agent_env;
        converted.agent_state = item.agent_state;
        converted.created_by = std::move(item.created_by);
        converted.created_at = item.created_at;
        converted.updated_at = item.updated_at;
        out.agents.push_back(std::move(converted));
    }
    co_return out;
}

}  // namespace corvo::adapter
