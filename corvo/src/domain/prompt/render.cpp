/*
 * Fits a tree of prompt nodes into a token budget by dropping the nodes of lowest priority. The
 * distinct priorities are collected, a binary search over them picks the threshold, and the tree
 * is then rendered at that threshold. Isolates are rendered beforehand, each as a tree of its own
 * with its own budget, and their stored output is reused by the outer render. Rendering also
 * leaves its output in the message nodes, so messages can be collected only after a render, with
 * the threshold it returned.
 */
#include "domain/prompt/render.hpp"

#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace corvo::prompt {

namespace {

// Stands in for a run of dropped siblings in a group. It is also compared with the text of
// rendered children, so both uses must share this constant.
constexpr std::string_view group_marker = "...\n";

// Added at each level an error passes through, so a deep failure carries the prefix several times
// and the repeats show its depth.
std::string wrap(const std::string& inner) { return "render_with_priority failed: " + inner; }

// Empty text counts as blank too. The unsigned char parameter matters, because isspace is
// undefined for negative char values.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

void append_parts(std::vector<context::Multimedia>& into, const std::optional<std::vector<context::Multimedia>>& from) {
    if (from) into.insert(into.end(), from->begin(), from->end());
}

context::Multimedia text_part(std::string text) {
    context::Multimedia part;
    part.resource_type = "text";
    part.data = std::move(text);
    return part;
}

}  // namespace

// Walks the tree with an explicit work list; visiting order is irrelevant because the result is
// sorted. Priorities 10, 5, 10 give {5, 10}. The root's own priority is included, so the list has
// at least one entry, which the search in render_prompt_tree relies on.
std::vector<std::int32_t> priority_levels(const NodePtr& root) {
    std::vector<std::int32_t> levels;
    std::vector<NodePtr> work{root};
    while (!work.empty()) {
        auto node = std::move(work.back());
        work.pop_back();
        levels.push_back(node->priority());
        if (auto children = node->children())
            for (auto& child : *children) work.push_back(std::move(child));
    }
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    return levels;
}

// Looks for the lowest threshold whose count fits, which keeps the most nodes. With levels {1, 5,
// 9, 20} the search first counts at 5; if that fits it tries 1, and if 1 is too large it settles
// on 5.
std::expected<TreeRenderResult, std::string> render_prompt_tree(const NodePtr& root, const TokenCounter& counter,
                                                                std::int64_t budget) {
    auto levels = priority_levels(root);
    // Must come before rendering, since render_with_priority refuses an isolate that has no stored
    // output.
    if (!hydrate_isolates(root, counter)) return std::unexpected(std::string("hydrate_isolates failed"));
    std::int64_t lo = -1;
    std::int64_t hi = static_cast<std::int64_t>(levels.size()) - 1;
    while (lo < hi - 1) {
        std::int64_t mid = (lo + hi) / 2;
        auto total = count_token_with_priority(root, counter, levels[static_cast<std::size_t>(mid)]);
        if (!total) return std::unexpected(std::string("count_token_with_priority failed"));
        // The sign is tested before the cast, because a negative budget would turn into a huge
        // unsigned figure and everything would fit.
        bool fits = budget >= 0 && *total <= static_cast<std::uint64_t>(budget);
        if (fits)
            hi = mid;
        else
            lo = mid;
    }
    std::int32_t threshold = levels[static_cast<std::size_t>(hi)];
    auto output = render_with_priority(root, threshold, 0);
    if (!output) return std::unexpected(wrap(output.error()));
    return TreeRenderResult{std::move(*output), threshold};
}

// Runs before a threshold is known, so it visits nodes whatever their priority. The first failure
// ends the walk.
std::expected<void, std::string> hydrate_isolates(const NodePtr& node, const TokenCounter& counter) {
    switch (node->kind()) {
        case PromptNodeKind::Text:
        case PromptNodeKind::Image: return {};
        case PromptNodeKind::Isolate: {
            auto& isolate = static_cast<IsolateNode&>(*node);
            // An isolate that already has output keeps it, so rendering the same tree again does
            // not redo the sub-prompt, even with another counter.
            if (isolate.rendered()) return {};
            auto child = isolate.child();
            if (!child) return std::unexpected(std::string("render Isolate node failed 395"));
            // Recursion through render_prompt_tree gives the sub-prompt its own threshold,
            // independent of the outer one, and also takes care of isolates nested inside it.
            auto result = render_prompt_tree(child, counter, isolate.budget());
            if (!result) return std::unexpected(std::string("render Isolate node failed 395"));
            isolate.set_rendered(std::move(result->output));
            return {};
        }
        default: {
            if (auto children = node->children())
                for (const auto& child : *children)
                    if (auto r = hydrate_isolates(child, counter); !r) return r;
            return {};
        }
    }
}

std::expected<std::uint64_t, std::string> count_token_with_priority(const NodePtr& root, const TokenCounter& counter,
                                                                    std::int32_t threshold) {
    std::uint64_t total = 0;
    std::vector<NodePtr> work{root};
    while (!work.empty()) {
        auto node = std::move(work.back());
        work.pop_back();
        if (node->kind() == PromptNodeKind::Isolate) {
            auto count = node->token_count(counter);
            if (!count) return std::unexpected(count.error());
            total = saturating_add(total, *count);
            // The isolate's children stay off the work list, as its sub-prompt is counted as one
            // unit.
            continue;
        }
        // Dropping a node drops its whole subtree, whatever priorities its descendants have.
        if (node->priority() < threshold) continue;
        auto count = node->token_count(counter);
        if (!count) continue;
        // Saturation keeps an enormous total at the maximum; a wrapped sum could look small enough
        // to fit.
        total = saturating_add(total, *count);
        if (auto children = node->children())
            for (auto& child : *children) work.push_back(std::move(child));
    }
    return total;
}

// The index is the node's position among the kept children of the nearest enclosing group,
// starting at 0; scopes, templates and messages pass it on unchanged, and templates expose it as a
// variable.
std::expected<NodeRenderOutput, std::string> render_with_priority(const NodePtr& node, std::int32_t threshold,
                                                                  std::uint32_t index) {
    // Groups and templates test a child before recursing, so there a low child becomes a marker or
    // an empty slot instead of this error.
    if (node->priority() < threshold) return std::unexpected(std::string("priority is too low"));
    switch (node->kind()) {
        case PromptNodeKind::Text: {
            NodeRenderOutput out{static_cast<const TextNode&>(*node).text(), std::nullopt, {}};
            node->on_rendered(out);
            return out;
        }
        case PromptNodeKind::Image: {
            const auto& part = static_cast<const ImageNode&>(*node).part();
            if (part.data.empty() && part.resource_id.empty())
                return std::unexpected(std::string("image download failed"));
            NodeRenderOutput out{std::string(), std::vector<context::Multimedia>{part}, {}};
            node->on_rendered(out);
            return out;
        }
        case PromptNodeKind::Isolate: {
            auto rendered = static_cast<const IsolateNode&>(*node).rendered();
            if (!rendered) return std::unexpected(std::string("isolate node should have been rendered"));
            node->on_rendered(*rendered);
            // The accessor returned a copy, so moving out of it leaves the node's stored output
            // intact for later renders.
            return std::move(*rendered);
        }
        case PromptNodeKind::Scope: {
            auto child = static_cast<const ScopeNode&>(*node).child();
            // A scope without a child renders as empty output, and its hook is not called.
            if (!child) return NodeRenderOutput{};
            auto out = render_with_priority(child, threshold, index);
            if (!out) return std::unexpected(wrap(out.error()));
            node->on_rendered(*out);
            return out;
        }
        case PromptNodeKind::Group: {
            NodeRenderOutput out;
            out.parts.emplace();
            bool last_is_marker = false;
            bool any = false;
            std::uint32_t k = 0;
            for (const auto& child : node->children().value_or(std::vector<NodePtr>{})) {
                if (child->priority() < threshold) {
                    // Neighbouring dropped children share one marker: dropped, dropped, kept,
                    // dropped gives marker, kept text, marker.
                    if (!(any && last_is_marker)) out.text += group_marker;
                    any = true;
                    last_is_marker = true;
                    continue;
                }
                auto rendered = render_with_priority(child, threshold, k);
                if (!rendered) return std::unexpected(wrap(rendered.error()));
                out.text += rendered->text;
                append_parts(*out.parts, rendered->parts);
                any = true;
                // A nested group whose children were all dropped renders as just the marker, so a
                // dropped sibling after it adds no second one.
                last_is_marker = rendered->text == group_marker;
                // Only kept children advance the index, so kept, dropped, kept are numbered 0 and
                // 1 with no gap.
                ++k;
            }
            node->on_rendered(out);
            return out;
        }
        case PromptNodeKind::Template: {
            auto& tmpl = static_cast<TemplateNode&>(*node);
            boost::json::object vars;
            vars["index"] = std::to_string(index);
            std::vector<context::Multimedia> parts;
            for (const auto& [name, child] : tmpl.slots()) {
                if (child->priority() < threshold) {
                    // The name stays defined as an empty string, so the template still finds a
                    // value for a dropped slot.
                    vars[name] = "";
                    continue;
                }
                auto rendered = render_with_priority(child, threshold, index);
                if (!rendered) return std::unexpected(wrap(rendered.error()));
                vars[name] = rendered->text;
                append_parts(parts, rendered->parts);
            }
            // Written after the slots and the index, so a plain variable with the same name
            // replaces either.
            for (const auto& [name, value] : tmpl.variables()) vars[name] = value;
            auto text = util::render_prompt_template(tmpl.template_text(), boost::json::value(std::move(vars)));
            if (!text) {
                CORVO_LOG_ERROR("[Render] Error rendering template {}", text.error().message);
                return std::unexpected(std::string("Error rendering template"));
            }
            NodeRenderOutput out{std::move(*text), std::move(parts), {}};
            node->on_rendered(out);
            return out;
        }
        case PromptNodeKind::Message: {
            auto& message = static_cast<MessageNode&>(*node);
            auto children = node->children().value_or(std::vector<NodePtr>{});
            NodeRenderOutput out;
            // A single child's output is taken over as it is, with its text still in the text
            // field. Several children are turned into a list of parts instead, which preserves the
            // order of text and images between them and leaves the text field empty.
            if (children.size() == 1) {
                auto rendered = render_with_priority(children.front(), threshold, index);
                if (!rendered) return std::unexpected(wrap(rendered.error()));
                out = std::move(*rendered);
            } else if (children.size() > 1) {
                out.parts.emplace();
                for (const auto& child : children) {
                    auto rendered = render_with_priority(child, threshold, index);
                    if (!rendered) return std::unexpected(wrap(rendered.error()));
                    if (!rendered->text.empty()) out.parts->push_back(text_part(std::move(rendered->text)));
                    append_parts(*out.parts, rendered->parts);
                }
            }
            // Stores a copy for collect_messages to read, as the output is still needed for the
            // hook and the return value.
            message.set_rendered(out);
            node->on_rendered(out);
            return out;
        }
    }
    // Reached only by a kind value outside the enumerators, since each case above returns.
    return std::unexpected(std::string("unknown node kind"));
}

std::vector<MessageRecord> collect_messages(const NodePtr& node, std::int32_t threshold) {
    std::vector<MessageRecord> out;
    if (node->priority() < threshold) return out;
    if (node->kind() == PromptNodeKind::Message) {
        const auto& message = static_cast<const MessageNode&>(*node);
        auto rendered = message.rendered();
        // A message with blank text is still kept if it carries parts, such as an image; one with
        // neither, or one never rendered, is left out.
        if (rendered && (!blank(rendered->text) || (rendered->parts && !rendered->parts->empty())))
            out.push_back({node->name(), message.role(), std::move(rendered)});
        // The search stops at a message, so messages nested inside it are not listed separately.
        return out;
    }
    if (auto children = node->children())
        for (const auto& child : *children) {
            auto inner = collect_messages(child, threshold);
            std::move(inner.begin(), inner.end(), std::back_inserter(out));
        }
    return out;
}

}  // namespace corvo::prompt
