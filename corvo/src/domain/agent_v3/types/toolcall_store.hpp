#pragma once
// The tool calls of a v3 agent run by key, shared by every copy of the state that holds it. In JSON
// an object from each key to its tool call.

#include "domain/agent_v3/types/tool_call_model.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvo::agent_v3 {

class ToolCallStoreMap {
public:
    std::optional<ToolCallModel> get(const std::string& key) const;
    void insert(std::string key, ToolCallModel call);
    std::map<std::string, ToolCallModel> entries() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ToolCallModel> entries_;
};

using ToolCallStore = std::shared_ptr<ToolCallStoreMap>;

ToolCallStore make_toolcall_store(std::map<std::string, ToolCallModel> entries = {});
std::string corvo_json_debug(const ToolCallStore& store);

}  // namespace corvo::agent_v3

namespace corvo::json {

template <>
struct Codec<agent_v3::ToolCallStore> {
    static Result<agent_v3::ToolCallStore> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const agent_v3::ToolCallStore& store);
};

}  // namespace corvo::json
