/*
 * Builds a tree of prompt nodes and answers questions about it: which children a node has, what
 * priority it holds and how many tokens it costs. Parents own their children through shared
 * pointers, while a child refers back to its parent weakly, so the two do not keep each other
 * alive. Priority is found by climbing from a node to its ancestors, and token counts are stored
 * under a key supplied by the counter, so counts from different counters can sit side by side.
 * Nodes should be attached before their priority is read, and an isolate node needs its rendered
 * output before it can be counted.
 */
#include "domain/prompt/prompt_node.hpp"

#include "infrastructure/util/prompt_template.hpp"

#include <boost/json/object.hpp>

namespace corvo::prompt {

namespace {

// Adds as unsigned because signed overflow is undefined in C++. The result wraps instead:
// 2147483647 plus 1 gives -2147483648.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// A node's priority `relative` above its parent's (0 above it when unset), worked out once under
// the node's lock into `cached`.
std::int32_t relative_priority(std::mutex& node_lock, const std::weak_ptr<PromptNode>& parent,
                               const std::optional<std::int32_t>& relative, std::optional<std::int32_t>& cached) {
    // This lock stays held while the parent works out its own priority, so locks are taken from
    // child up to ancestor. Code that locks a parent and then asks a child for its priority could
    // deadlock, and so would a cycle of parents.
    std::lock_guard lock(node_lock);
    if (cached) return *cached;
    std::int32_t value = relative.value_or(0);
    // With a parent at 500, a relative value of -10 gives 490. Without a live parent the relative
    // value stands alone, and that result is cached too, so attaching the node later does not
    // change it.
    if (auto held = parent.lock()) value = wrapping_add(value, held->priority());
    cached = value;
    return value;
}

// A miss is an empty optional rather than 0, so a stored count of zero still counts as a hit.
std::optional<std::uint64_t> cached(const std::map<std::string, std::uint64_t>& cache, const std::string& key) {
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string_view prompt_role_name(PromptRole role) {
    switch (role) {
        case PromptRole::System: return "system";
        case PromptRole::User: return "user";
        default: return "assistant";
    }
}

HookPtr make_hook(std::function<void(const NodeRenderOutput&)> fn) {
    return std::make_shared<RenderHook>(std::move(fn));
}

// Keeps the count inside the output's own variables, so it travels with any copy of the output. An
// output with no text and no parts returns 0 without storing anything.
std::uint64_t count_output_tokens(NodeRenderOutput& output, const TokenCounter& counter) {
    auto key = counter.cache_key();
    if (auto hit = cached(output.variables, key)) return *hit;
    bool has_parts = output.parts && !output.parts->empty();
    if (output.text.empty() && !has_parts) return 0;
    std::uint64_t count = counter.count_text(output.text);
    // Saturating addition keeps a huge total at the upper limit instead of wrapping round to a
    // small one.
    if (output.parts) count = saturating_add(count, counter.count_parts(*output.parts));
    output.variables[key] = count;
    return count;
}

// ---- common ----

NodePtr PromptNode::parent() const {
    std::lock_guard lock(mutex_);
    return parent_.lock();
}

void PromptNode::set_parent(const NodePtr& parent) {
    std::lock_guard lock(mutex_);
    parent_ = parent;
}

// Node types that do not override this drop the child without an error.
void PromptNode::add_child(std::string, NodePtr) {}

std::int32_t PromptNode::priority() const { return parent_priority_or_max(); }

// Copies the parent pointer under the lock and releases it before climbing, unlike
// relative_priority. Nothing is cached here, so a later set_parent takes effect on the next call.
std::int32_t PromptNode::parent_priority_or_max() const {
    NodePtr parent;
    {
        std::lock_guard lock(mutex_);
        parent = parent_.lock();
    }
    return parent ? parent->priority() : max_priority;
}

void PromptNode::on_rendered(const NodeRenderOutput& output) const {
    HookPtr hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    // The hook runs after the lock is released, so it may call name() or set_hook() on this same
    // node without deadlocking. The local copy keeps the hook alive even if another thread
    // replaces it meanwhile.
    if (hook) (*hook)(output);
}

std::string PromptNode::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void PromptNode::set_hook(HookPtr hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// ---- text and image ----

std::int32_t TextNode::priority() const {
    return relative_priority(mutex_, parent_, relative_, cached_priority_);
}

std::expected<std::uint64_t, std::string> TextNode::token_count(const TokenCounter& counter) {
    auto key = counter.cache_key();
    // Held during the count as well, so two threads asking at once do the work only once. The
    // counter must not call back into this node.
    std::lock_guard lock(mutex_);
    if (auto hit = cached(token_cache_, key)) return *hit;
    auto count = counter.count_text(text_);
    token_cache_[key] = count;
    return count;
}

std::int32_t ImageNode::priority() const {
    return relative_priority(mutex_, parent_, relative_, cached_priority_);
}

std::expected<std::uint64_t, std::string> ImageNode::token_count(const TokenCounter& counter) {
    // Wraps the single part in a span of length one; the result is counted afresh on each call.
    return counter.count_parts(std::span<const context::Multimedia>(&part_, 1));
}

// ---- template ----

std::optional<std::vector<NodePtr>> TemplateNode::children() const {
    std::lock_guard lock(mutex_);
    std::vector<NodePtr> out;
    out.reserve(slots_.size());
    for (const auto& [_, child] : slots_) out.push_back(child);
    return out;
}

// The name is the slot key, so adding a second child named "history" replaces the first instead of
// standing beside it.
void TemplateNode::add_child(std::string name, NodePtr child) {
    std::lock_guard lock(mutex_);
    slots_.insert_or_assign(std::move(name), std::move(child));
}

std::expected<std::uint64_t, std::string> TemplateNode::token_count(const TokenCounter& counter) {
    auto key = counter.cache_key();
    std::lock_guard lock(mutex_);
    if (auto hit = cached(token_cache_, key)) return *hit;
    boost::json::object vars;
    for (const auto& [name, value] : variables_) vars[name] = value;
    auto rendered = util::render_prompt_template(template_, boost::json::value(std::move(vars)));
    // If rendering fails, the raw template text is counted instead, so the caller still gets a
    // number and not an error. Only the variables are passed to the renderer; children in slots
    // are not part of this count.
    auto count = counter.count_text(rendered ? std::string_view(*rendered) : std::string_view(template_));
    token_cache_[key] = count;
    return count;
}

void TemplateNode::set_variable(const std::string& name, std::string value) {
    std::lock_guard lock(mutex_);
    variables_.insert_or_assign(name, std::move(value));
}

std::map<std::string, std::string> TemplateNode::variables() const {
    std::lock_guard lock(mutex_);
    return variables_;
}

// Returns a copy, so callers can walk the slots without holding the lock while other threads add
// children.
std::vector<std::pair<std::string, NodePtr>> TemplateNode::slots() const {
    std::lock_guard lock(mutex_);
    return {slots_.begin(), slots_.end()};
}

// ---- isolate ----

std::optional<std::vector<NodePtr>> IsolateNode::children() const {
    std::lock_guard lock(mutex_);
    if (!child_) return std::nullopt;
    return std::vector<NodePtr>{child_};
}

// Holds one child at a time; adding another replaces it.
void IsolateNode::add_child(std::string, NodePtr child) {
    std::lock_guard lock(mutex_);
    child_ = std::move(child);
}

std::expected<std::uint64_t, std::string> IsolateNode::token_count(const TokenCounter& counter) {
    std::lock_guard lock(mutex_);
    // Fails until set_rendered has been called, since the count is taken from the rendered text
    // and not from the child.
    if (!rendered_) return std::unexpected(std::string("isolate get token before rendering"));
    auto key = counter.cache_key();
    if (auto hit = cached(rendered_->variables, key)) return *hit;
    auto count = counter.count_text(rendered_->text);
    // Stored in the rendered output itself, so a new set_rendered discards the old count along
    // with the old text.
    rendered_->variables[key] = count;
    return count;
}

NodePtr IsolateNode::child() const {
    std::lock_guard lock(mutex_);
    return child_;
}

std::optional<NodeRenderOutput> IsolateNode::rendered() const {
    std::lock_guard lock(mutex_);
    return rendered_;
}

void IsolateNode::set_rendered(NodeRenderOutput output) {
    std::lock_guard lock(mutex_);
    rendered_ = std::move(output);
}

// ---- scope ----

std::optional<std::vector<NodePtr>> ScopeNode::children() const {
    std::lock_guard lock(mutex_);
    if (!child_) return std::nullopt;
    return std::vector<NodePtr>{child_};
}

void ScopeNode::add_child(std::string, NodePtr child) {
    std::lock_guard lock(mutex_);
    child_ = std::move(child);
}

std::int32_t ScopeNode::priority() const {
    return relative_priority(mutex_, parent_, relative_, cached_priority_);
}

NodePtr ScopeNode::child() const {
    std::lock_guard lock(mutex_);
    return child_;
}

// ---- group and message ----

std::optional<std::vector<NodePtr>> GroupNode::children() const {
    std::lock_guard lock(mutex_);
    return children_;
}

// The name is ignored and children are kept in the order they were added, so duplicates are
// allowed, unlike in a template's slots.
void GroupNode::add_child(std::string, NodePtr child) {
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(child));
}

std::optional<std::vector<NodePtr>> MessageNode::children() const {
    std::lock_guard lock(mutex_);
    return children_;
}

void MessageNode::add_child(std::string, NodePtr child) {
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(child));
}

std::optional<NodeRenderOutput> MessageNode::rendered() const {
    std::lock_guard lock(mutex_);
    return rendered_;
}

void MessageNode::set_rendered(NodeRenderOutput output) {
    std::lock_guard lock(mutex_);
    rendered_ = std::move(output);
}

// ---- builders ----

namespace {

// Links both directions and hands back the concrete type, so builders need no cast. A null parent
// leaves the node as a root, kept alive only by the returned pointer.
template <class T>
std::shared_ptr<T> attach(std::shared_ptr<T> node, const NodePtr& parent) {
    if (parent) {
        // The upward link is set first, so a thread that finds the node through its parent already
        // sees a node that knows that parent.
        node->set_parent(parent);
        parent->add_child(node->name(), node);
    }
    return node;
}

}  // namespace

std::shared_ptr<TextNode> new_text_node(std::string text, std::string name, std::optional<std::int32_t> relative,
                                        const NodePtr& parent) {
    return attach(std::make_shared<TextNode>(std::move(text), std::move(name), relative), parent);
}

std::shared_ptr<ImageNode> new_image_node(context::Multimedia part, std::string name,
                                          std::optional<std::int32_t> relative, const NodePtr& parent) {
    return attach(std::make_shared<ImageNode>(std::move(part), std::move(name), relative), parent);
}

std::shared_ptr<ScopeNode> new_scope_node(std::optional<std::int32_t> explicit_priority,
                                          std::optional<std::int32_t> relative, std::string name,
                                          const NodePtr& parent, HookPtr hook) {
    return attach(std::make_shared<ScopeNode>(explicit_priority, relative, std::move(name), std::move(hook)), parent);
}

std::shared_ptr<GroupNode> new_group_node(std::string name, const NodePtr& parent, HookPtr hook) {
    return attach(std::make_shared<GroupNode>(std::move(name), std::move(hook)), parent);
}

std::shared_ptr<MessageNode> new_message_node(PromptRole role, std::string name, const NodePtr& parent) {
    return attach(std::make_shared<MessageNode>(role, std::move(name)), parent);
}

std::shared_ptr<TemplateNode> new_template_node(std::map<std::string, std::string> variables, std::string text,
                                                std::string name, const NodePtr& parent, HookPtr hook) {
    return attach(std::make_shared<TemplateNode>(std::move(variables), std::move(text), std::move(name),
                                                 std::move(hook)),
                  parent);
}

// Starts without a child; pass the returned node as the parent to another builder to give it one.
std::shared_ptr<IsolateNode> new_isolate_node(std::string name, std::int64_t budget, const NodePtr& parent) {
    return attach(std::make_shared<IsolateNode>(std::move(name), budget), parent);
}

}  // namespace corvo::prompt
