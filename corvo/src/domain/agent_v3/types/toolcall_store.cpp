#include "domain/agent_v3/types/toolcall_store.hpp"

namespace corvo::agent_v3 {

std::optional<ToolCallModel> ToolCallStoreMap::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void ToolCallStoreMap::insert(std::string key, ToolCallModel call) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(key), std::move(call));
}

std::map<std::string, ToolCallModel> ToolCallStoreMap::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::size_t ToolCallStoreMap::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

ToolCallStore make_toolcall_store(std::map<std::string, ToolCallModel> entries) {
    auto store = std::make_shared<ToolCallStoreMap>();
    for (auto& [key, call] : entries) store->insert(key, std::move(call));
    return store;
}

std::string corvo_json_debug(const ToolCallStore& store) { return json::to_json_text(store); }

}  // namespace corvo::agent_v3

namespace corvo::json {

Result<agent_v3::ToolCallStore> Codec<agent_v3::ToolCallStore>::decode(const bj::value& v, DecodeContext& ctx) {
    auto entries = Codec<std::map<std::string, agent_v3::ToolCallModel>>::decode(v, ctx);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return agent_v3::make_toolcall_store(std::move(*entries));
}

bj::value Codec<agent_v3::ToolCallStore>::encode(const agent_v3::ToolCallStore& store) {
    return Codec<std::map<std::string, agent_v3::ToolCallModel>>::encode(store ? store->entries()
                                                                               : std::map<std::string, agent_v3::ToolCallModel>{});
}

}  // namespace corvo::json
