#pragma once
// The prompt node tree: each piece of a prompt (a literal, a template with named slots, an image, a
// chat message, a group of siblings, a priority scope, an isolated sub-prompt with its own budget)
// is a shared node with its own lock. A node may lock its ancestors while it holds its own lock,
// never a descendant. Token figures are 64-bit and saturate.

#include "domain/records/context/render_context_records.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::prompt {

inline constexpr std::int32_t max_priority = 2147483647;

// Adds without wrapping past the largest figure.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

enum class PromptNodeKind : std::uint8_t {
    Template = 0,
    Isolate = 1,
    Scope = 2,
    Group = 3,
    Text = 5,
    Message = 6,
    Image = 7,
};

enum class PromptRole : std::uint8_t { System = 0, User = 1, Assistant = 2 };
std::string_view prompt_role_name(PromptRole role);

// The result of rendering one node. `variables` caches token counts per counter key.
struct NodeRenderOutput {
    std::string text;
    std::optional<std::vector<context::Multimedia>> parts;
    std::map<std::string, std::uint64_t> variables;
};

class TokenCounter {
public:
    virtual ~TokenCounter() = default;
    virtual std::string cache_key() const = 0;
    virtual std::uint64_t count_text(std::string_view text) const = 0;
    virtual std::uint64_t count_parts(std::span<const context::Multimedia> parts) const = 0;
    // The longest prefix of the text that fits the budget; a negative budget keeps nothing.
    virtual std::string_view truncate_text_to_tokens(std::string_view text, std::int64_t budget) const = 0;
};

// The token count of a rendered output, cached in its variables under the counter's key. An
// output with empty text and no parts counts 0 and caches nothing.
std::uint64_t count_output_tokens(NodeRenderOutput& output, const TokenCounter& counter);

// Called once a node has been rendered; the call is serialised by the hook's own lock.
class RenderHook {
public:
    explicit RenderHook(std::function<void(const NodeRenderOutput&)> fn) : fn_(std::move(fn)) {}
    void operator()(const NodeRenderOutput& output) {
        std::lock_guard lock(mutex_);
        if (fn_) fn_(output);
    }

private:
    std::mutex mutex_;
    std::function<void(const NodeRenderOutput&)> fn_;
};
using HookPtr = std::shared_ptr<RenderHook>;
HookPtr make_hook(std::function<void(const NodeRenderOutput&)> fn);

class PromptNode;
using NodePtr = std::shared_ptr<PromptNode>;

class PromptNode : public std::enable_shared_from_this<PromptNode> {
public:
    virtual ~PromptNode() = default;
    PromptNode(const PromptNode&) = delete;
    PromptNode& operator=(const PromptNode&) = delete;

    NodePtr parent() const;
    void set_parent(const NodePtr& parent);
    // The children, or nothing for a leaf (and a scope or isolate without child).
    virtual std::optional<std::vector<NodePtr>> children() const { return std::nullopt; }
    virtual void add_child(std::string name, NodePtr child);
    virtual PromptNodeKind kind() const = 0;
    // The effective priority: see each kind.
    virtual std::int32_t priority() const;
    // The node's own count, without its children.
    virtual std::expected<std::uint64_t, std::string> token_count(const TokenCounter&) { return 0; }
    void on_rendered(const NodeRenderOutput& output) const;
    std::string name() const;
    void set_hook(HookPtr hook);

protected:
    PromptNode(std::string name, HookPtr hook) : name_(std::move(name)), hook_(std::move(hook)) {}
    std::int32_t parent_priority_or_max() const;  // call without holding mutex_ is fine; walks up

    mutable std::mutex mutex_;
    std::string name_;
    std::weak_ptr<PromptNode> parent_;
    HookPtr hook_;
};

// A literal text; a relative priority added to the parent's.
class TextNode final : public PromptNode {
public:
    TextNode(std::string text, std::string name, std::optional<std::int32_t> relative)
        : PromptNode(std::move(name), nullptr), text_(std::move(text)), relative_(relative) {}
    PromptNodeKind kind() const override { return PromptNodeKind::Text; }
    std::int32_t priority() const override;
    std::expected<std::uint64_t, std::string> token_count(const TokenCounter& counter) override;
    const std::string& text() const { return text_; }  // fixed after creation

private:
    const std::string text_;
    std::optional<std::int32_t> relative_;
    mutable std::optional<std::int32_t> cached_priority_;
    std::map<std::string, std::uint64_t> token_cache_;
};

class ImageNode final : public PromptNode {
public:
    ImageNode(context::Multimedia part, std::string name, std::optional<std::int32_t> relative)
        : PromptNode(std::move(name), nullptr), part_(std::move(part)), relative_(relative) {}
    PromptNodeKind kind() const override { return PromptNodeKind::Image; }
    std::int32_t priority() const override;
    std::expected<std::uint64_t, std::string> token_count(const TokenCounter& counter) override;
    const context::Multimedia& part() const { return part_; }

private:
    const context::Multimedia part_;
    std::optional<std::int32_t> relative_;
    mutable std::optional<std::int32_t> cached_priority_;
};

class TemplateNode final : public PromptNode {
public:
    TemplateNode(std::map<std::string, std::string> variables, std::string text, std::string name, HookPtr hook)
        : PromptNode(std::move(name), std::move(hook)), variables_(std::move(variables)), template_(std::move(text)) {}
    std::optional<std::vector<NodePtr>> children() const override;
    void add_child(std::string name, NodePtr child) override;
    PromptNodeKind kind() const override { return PromptNodeKind::Template; }
    std::int32_t priority() const override { return parent_priority_or_max(); }
    std::expected<std::uint64_t, std::string> token_count(const TokenCounter& counter) override;

    void set_variable(const std::string& name, std::string value);
    std::map<std::string, std::string> variables() const;
    std::vector<std::pair<std::string, NodePtr>> slots() const;
    const std::string& template_text() const { return template_; }

private:
    std::map<std::string, std::string> variables_;
    const std::string template_;
    std::map<std::string, NodePtr> slots_;
    std::map<std::string, std::uint64_t> token_cache_;
};

class IsolateNode final : public PromptNode {
public:
    IsolateNode(std::string name, std::int64_t budget) : PromptNode(std::move(name), nullptr), budget_(budget) {}
    std::optional<std::vector<NodePtr>> children() const override;
    void add_child(std::string name, NodePtr child) override;
    PromptNodeKind kind() const override { return PromptNodeKind::Isolate; }
    std::int32_t priority() const override { return parent_priority_or_max(); }
    std::expected<std::uint64_t, std::string> token_count(const TokenCounter& counter) override;

    std::int64_t budget() const { return budget_; }
    NodePtr child() const;
    std::optional<NodeRenderOutput> rendered() const;
    void set_rendered(NodeRenderOutput output);

private:
    NodePtr child_;
    const std::int64_t budget_;
    std::optional<NodeRenderOutput> rendered_;
};

class ScopeNode final : public PromptNode {
public:
    ScopeNode(std::optional<std::int32_t> explicit_priority, std::optional<std::int32_t> relative, std::string name,
              HookPtr hook)
        : PromptNode(std::move(name), std::move(hook)),
          explicit_(explicit_priority),
          relative_(relative),
          cached_priority_(explicit_priority) {}
    std::optional<std::vector<NodePtr>> children() const override;
    void add_child(std::string name, NodePtr child) override;
    PromptNodeKind kind() const override { return PromptNodeKind::Scope; }
    std::int32_t priority() const override;
    NodePtr child() const;

private:
    std::optional<std::int32_t> explicit_;
    std::optional<std::int32_t> relative_;
    mutable std::optional<std::int32_t> cached_priority_;
    NodePtr child_;
};

class GroupNode final : public PromptNode {
public:
    GroupNode(std::string name, HookPtr hook) : PromptNode(std::move(name), std::move(hook)) {}
    std::optional<std::vector<NodePtr>> children() const override;
    void add_child(std::string name, NodePtr child) override;
    PromptNodeKind kind() const override { return PromptNodeKind::Group; }
    std::int32_t priority() const override { return parent_priority_or_max(); }

private:
    std::vector<NodePtr> children_;
};

class MessageNode final : public PromptNode {
public:
    MessageNode(PromptRole role, std::string name) : PromptNode(std::move(name), nullptr), role_(role) {}
    std::optional<std::vector<NodePtr>> children() const override;
    void add_child(std::string name, NodePtr child) override;
    PromptNodeKind kind() const override { return PromptNodeKind::Message; }
    std::int32_t priority() const override { return parent_priority_or_max(); }
    PromptRole role() const { return role_; }
    std::optional<NodeRenderOutput> rendered() const;
    void set_rendered(NodeRenderOutput output);

private:
    const PromptRole role_;
    std::vector<NodePtr> children_;
    std::optional<NodeRenderOutput> rendered_;
};

// A collected message node: what rendering left in it.
struct MessageRecord {
    std::string name;
    PromptRole role = PromptRole::User;
    std::optional<NodeRenderOutput> rendered;
};

// Builders: each registers the new node with its parent (under the parent's lock) when one is given.
std::shared_ptr<TextNode> new_text_node(std::string text, std::string name, std::optional<std::int32_t> relative,
                                        const NodePtr& parent);
std::shared_ptr<ImageNode> new_image_node(context::Multimedia part, std::string name,
                                          std::optional<std::int32_t> relative, const NodePtr& parent);
std::shared_ptr<ScopeNode> new_scope_node(std::optional<std::int32_t> explicit_priority,
                                          std::optional<std::int32_t> relative, std::string name,
                                          const NodePtr& parent = nullptr, HookPtr hook = nullptr);
std::shared_ptr<GroupNode> new_group_node(std::string name, const NodePtr& parent = nullptr, HookPtr hook = nullptr);
std::shared_ptr<MessageNode> new_message_node(PromptRole role, std::string name, const NodePtr& parent);
std::shared_ptr<TemplateNode> new_template_node(std::map<std::string, std::string> variables, std::string text,
                                                std::string name, const NodePtr& parent, HookPtr hook = nullptr);
std::shared_ptr<IsolateNode> new_isolate_node(std::string name, std::int64_t budget, const NodePtr& parent);

}  // namespace corvo::prompt
