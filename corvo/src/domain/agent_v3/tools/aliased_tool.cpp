/*
 * Wraps a tool so that it is listed under one more name, forwarding each operation and changing
 * only the alias list. Each wrapper adds a single alias and wrappers may be nested; without_alias
 * peels off every layer to reach the tool underneath.
 */
#include "domain/agent_v3/tools/aliased_tool.hpp"

namespace corvo::agent_v3::tools {

namespace {

namespace ft = framework::tool;

class AliasedTool final : public ft::Tool {
public:
    // The tool must not be null, since the forwarding methods dereference it unchecked.
    AliasedTool(std::shared_ptr<ft::Tool> tool, std::string alias) : tool_(std::move(tool)), alias_(std::move(alias)) {}

    std::string name() const override { return tool_->name(); }
    std::string description() const override { return tool_->description(); }
    boost::asio::awaitable<ft::ToolResult> call(ft::ToolContext context,
                                                std::optional<boost::json::value> arguments) const override {
        // Not a coroutine itself: it returns the wrapped tool's awaitable, so no extra frame is
        // created.
        return tool_->call(std::move(context), std::move(arguments));
    }
    boost::asio::awaitable<ft::ToolResult> call_after_error(ft::ToolContext context,
                                                            std::optional<boost::json::value> arguments,
                                                            ft::LLMError error) const override {
        return tool_->call_after_error(std::move(context), std::move(arguments), std::move(error));
    }
    boost::asio::awaitable<std::expected<void, ft::ToolError>> call_stream(
        ft::ToolContext context, std::unique_ptr<ft::ArgumentStream> stream) const override {
        return tool_->call_stream(std::move(context), std::move(stream));
    }
    std::optional<std::vector<std::string>> aliases() const override {
        // Inner names come first: wrapping with "a" and then "b" lists the tool's own aliases, a,
        // b. Duplicates are not filtered.
        std::vector<std::string> out = tool_->aliases().value_or(std::vector<std::string>());
        out.push_back(alias_);
        return out;
    }
    boost::json::value parameters() const override { return tool_->parameters(); }
    boost::asio::awaitable<std::vector<ft::ToolDeclaration>> definitions(ft::ToolContext context) const override {
        return tool_->definitions(std::move(context));
    }
    std::optional<std::string> label() const override { return tool_->label(); }
    const std::shared_ptr<ft::Tool>& inner() const { return tool_; }

private:
    std::shared_ptr<ft::Tool> tool_;
    std::string alias_;
};

}  // namespace

// Loops because wrappers can nest. The assignment copies the inner pointer before it releases the
// wrapper that holds it, and a null tool comes back as null.
std::shared_ptr<framework::tool::Tool> without_alias(std::shared_ptr<framework::tool::Tool> tool) {
    while (const auto* aliased = dynamic_cast<const AliasedTool*>(tool.get())) tool = aliased->inner();
    return tool;
}

std::shared_ptr<framework::tool::Tool> with_alias(std::shared_ptr<framework::tool::Tool> tool, std::string alias) {
    return std::make_shared<AliasedTool>(std::move(tool), std::move(alias));
}

}  // namespace corvo::agent_v3::tools
