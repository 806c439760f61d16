#pragma once
// The tools one agent may call, by name in insertion order, and the definitions map derived from
// them: every name the model may call, with the declaration and the tool box name that runs it.
// Both are filled while an agent is assembled and only read afterwards, by many calls at once.

#include "framework/tool/tool.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvo::framework::tool {

// A declaration with the name of the tool that gave it.
struct ToolDefinition {
    std::string name;
    std::string description;
    std::string tool_name;
    std::optional<std::string> note;
    ToolDefinitionTag tag = tag::Plain{};
    boost::json::value parameters;
    bool operator==(const ToolDefinition&) const = default;
};

// A map from text keys that keeps insertion order.
template <class V>
class OrderedMap {
public:
    bool contains(std::string_view key) const { return index_.contains(key); }
    const V* find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    // False when the key is taken; nothing changes then.
    bool insert(std::string key, V value) {
        auto [it, inserted] = index_.try_emplace(key, entries_.size());
        if (!inserted) return false;
        entries_.emplace_back(std::move(key), std::move(value));
        return true;
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::vector<std::pair<std::string, V>> entries_;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

using DefinitionsMap = OrderedMap<ToolDefinition>;

class ToolBox {
public:
    // Registers the tool under its name and each alias; a taken name fails with ToolExists and
    // leaves earlier names in place.
    std::expected<void, ToolError> add_tool(std::shared_ptr<Tool> tool);

    std::vector<std::shared_ptr<Tool>> tools() const;
    std::expected<std::shared_ptr<Tool>, ToolError> get(std::string_view name) const;
    bool contains(std::string_view name) const { return tools_.contains(name); }

    // Every tool's declarations, tool by tool in insertion order; a name declared twice fails with
    // DuplicateToolName.
    boost::asio::awaitable<std::expected<DefinitionsMap, ToolError>> call_tool_box(ToolContext context) const;

    boost::asio::awaitable<ToolResult> call(std::string name, ToolContext context,
                                            boost::json::value arguments) const;
    // With a model error the tool's call_after_error runs.
    boost::asio::awaitable<ToolResult> call_with_error(std::string name, ToolContext context,
                                                       boost::json::value arguments,
                                                       std::optional<LLMError> error) const;
    boost::asio::awaitable<std::expected<void, ToolError>> call_stream(std::string name, ToolContext context,
                                                                       std::unique_ptr<ArgumentStream> stream) const;

private:
    OrderedMap<std::shared_ptr<Tool>> tools_;
};

// The tool box name that runs a called name: the name itself over an empty map.
std::expected<std::string, ToolError> resolve_tool_name(const DefinitionsMap& map, std::string_view called);
std::expected<ToolDefinition, ToolError> get_definition(const DefinitionsMap& map, std::string_view called);
bool has_definition(const DefinitionsMap& map, std::string_view name);
bool is_agent_tool(const DefinitionsMap& map, std::string_view called);

// One model tool call as the agent hands it in.
struct ToolCallInput {
    BaseToolContext context;
    boost::json::value arguments;
    std::optional<LLMError> error;
};

// Resolves the called name through the agent's definitions map (none: an empty one) and runs the
// tool in a context of its own: the slot starts with the arguments, the called definition is in
// its extension map and its mode flag is 2 minus `mode_code`.
boost::asio::awaitable<std::expected<ToolResponse, core::AgentError>> call_tool(
    std::shared_ptr<const DefinitionsMap> definitions, std::shared_ptr<const ToolBox> box, std::uint8_t mode_code,
    std::string called_name, ToolCallInput input);

}  // namespace corvo::framework::tool
