#include "infrastructure/yaml/yaml_reader.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <sstream>
#include <unordered_map>

namespace corvo::yaml {
namespace {

// Thrown out of the event handler to stop the parser at the first fault.
struct Abort {
    Error error;
};

std::size_t offset_of(const YAML::Mark& m) { return static_cast<std::size_t>(std::max(m.pos, 0)); }

Mark mark_of(const YAML::Mark& m) {
    return {static_cast<std::size_t>(std::max(m.line, 0)) + 1, static_cast<std::size_t>(std::max(m.column, 0)) + 1};
}

bool is_null_literal_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return false;
    for (std::string_view word : {"null", "Null", "NULL", "~"}) {
        if (text.substr(pos, word.size()) != word) continue;
        std::size_t end = pos + word.size();
        if (end == text.size()) return true;
        switch (text[end]) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case ',':
        case ']':
        case '}':
        case ':':
        case '#':
            return true;
        default:
            return false;
        }
    }
    return false;
}

// Builds the tree from the parser's events. Containers are built on an explicit stack, so the
// depth of the text never becomes depth of our own calls; the parser itself is stopped (by an
// exception out of the handler) as soon as the nesting passes the limit.
class TreeBuilder final : public YAML::EventHandler {
public:
    TreeBuilder(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    NodePtr root() const { return root_; }

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (++documents_ > 1)
            throw Abort{{"deserializing from YAML containing more than one document is not supported", mark_of(mark)}};
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        settle_pending(mark);
        auto node = std::make_shared<Node>();
        node->mark = mark_of(mark);
        if (is_null_literal_at(text_, offset_of(mark))) {
            node->kind = Node::Kind::null;
            // An empty value is reported at the position of the token after it; when that token
            // is itself a null literal, the next event comes from the same place.
            pending_ = node;
            pending_pos_ = offset_of(mark);
        }
        complete(std::move(node), anchor, 0);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        settle_pending(mark);
        auto it = anchors_.find(anchor);
        if (it == anchors_.end() || !it->second.complete)
            throw Abort{{"recursion limit exceeded", mark_of(mark)}};
        if (stack_.size() + it->second.height > max_depth_) throw Abort{{"recursion limit exceeded", mark_of(mark)}};
        attach(it->second.node, it->second.height);
    }

    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
        settle_pending(mark);
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::scalar;
        node->mark = mark_of(mark);
        node->text = value;
        complete(std::move(node), anchor, 0);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor, Node::Kind::sequence);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor, Node::Kind::mapping);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        std::shared_ptr<Node> node;
        YAML::anchor_t anchor = 0;
        std::size_t height = 1;
        NodePtr key;  // a mapping's key waiting for its value
    };
    struct Anchored {
        NodePtr node;
        std::size_t height = 0;
        bool complete = false;
    };

    void settle_pending(const YAML::Mark& mark) {
        if (pending_ && offset_of(mark) == pending_pos_) pending_->kind = Node::Kind::empty;
        pending_.reset();
    }

    void open(const YAML::Mark& mark, YAML::anchor_t anchor, Node::Kind kind) {
        settle_pending(mark);
        if (stack_.size() + 1 > max_depth_) throw Abort{{"recursion limit exceeded", mark_of(mark)}};
        auto node = std::make_shared<Node>();
        node->kind = kind;
        node->mark = mark_of(mark);
        if (anchor) anchors_[anchor] = {node, 0, false};
        stack_.push_back({std::move(node), anchor, 1, nullptr});
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        complete(std::move(frame.node), frame.anchor, frame.height);
    }

    void complete(std::shared_ptr<Node> node, YAML::anchor_t anchor, std::size_t height) {
        if (anchor) anchors_[anchor] = {node, height, true};
        attach(std::move(node), height);
    }

    void attach(NodePtr node, std::size_t height) {
        if (stack_.empty()) {
            root_ = std::move(node);
            return;
        }
        Frame& parent = stack_.back();
        parent.height = std::max(parent.height, height + 1);
        if (parent.node->kind == Node::Kind::sequence) {
            parent.node->items.push_back(std::move(node));
        } else if (!parent.key) {
            parent.key = std::move(node);
        } else {
            parent.node->entries.emplace_back(std::move(parent.key), std::move(node));
            parent.key = nullptr;
        }
    }

    std::string_view text_;
    std::size_t max_depth_;
    int documents_ = 0;
    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    NodePtr root_;
    std::shared_ptr<Node> pending_;
    std::size_t pending_pos_ = 0;
};

std::string describe(const Node& node) {
    switch (node.kind) {
    case Node::Kind::empty:
    case Node::Kind::null:
        return "unit value";
    case Node::Kind::scalar:
        return "string \"" + node.text + "\"";
    case Node::Kind::sequence:
        return "sequence";
    case Node::Kind::mapping:
        return "map";
    }
    return "value";
}

}  // namespace

std::string Error::text() const {
    return message + " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

std::expected<NodePtr, Error> parse_document(std::string_view text, std::size_t max_depth) {
    std::istringstream in{std::string(text)};
    TreeBuilder builder(text, max_depth);
    try {
        YAML::Parser parser(in);
        while (parser.HandleNextDocument(builder)) {
        }
    } catch (const Abort& abort) {
        return std::unexpected(abort.error);
    } catch (const YAML::Exception& e) {
        return std::unexpected(Error{e.msg, mark_of(e.mark)});
    }
    if (auto root = builder.root()) return root;
    return std::make_shared<const Node>();
}

Error invalid_type(const Node& node, std::string_view expected) {
    return {"invalid type: " + describe(node) + ", expected " + std::string(expected), node.mark};
}

std::expected<std::string, Error> read_text(const Node& node) {
    if (node.kind == Node::Kind::scalar) return node.text;
    if (node.kind == Node::Kind::empty) return std::string();
    return std::unexpected(invalid_type(node, "a string"));
}

std::expected<std::optional<std::string>, Error> read_optional_text(const Node& node) {
    if (node.kind == Node::Kind::empty || node.kind == Node::Kind::null) return std::optional<std::string>();
    if (node.kind == Node::Kind::scalar) return std::optional<std::string>(node.text);
    return std::unexpected(invalid_type(node, "a string"));
}

std::expected<void, Error> read_record(const Node& node, std::string_view expected, std::span<const Field> fields,
                                       const FieldReader& on_field) {
    auto entries = read_mapping(node, expected);
    if (!entries) return std::unexpected(entries.error());
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : *entries) {
        if (key->kind != Node::Kind::scalar) continue;
        auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key->text; });
        if (field == fields.end()) continue;
        const auto index = static_cast<std::size_t>(field - fields.begin());
        if (seen[index]) return std::unexpected(Error{"duplicate field `" + key->text + "`", key->mark});
        seen[index] = true;
        if (auto read = on_field(index, *value); !read) return read;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i])
            return std::unexpected(Error{"missing field `" + std::string(fields[i].name) + "`", node.mark});
    return {};
}

std::expected<std::span<const std::pair<NodePtr, NodePtr>>, Error> read_mapping(const Node& node,
                                                                                std::string_view expected) {
    if (node.kind == Node::Kind::empty) return std::span<const std::pair<NodePtr, NodePtr>>();
    if (node.kind != Node::Kind::mapping) return std::unexpected(invalid_type(node, expected));
    return std::span<const std::pair<NodePtr, NodePtr>>(node.entries);
}

std::expected<std::span<const NodePtr>, Error> read_sequence(const Node& node, std::string_view expected) {
    if (node.kind == Node::Kind::empty) return std::span<const NodePtr>();
    if (node.kind != Node::Kind::sequence) return std::unexpected(invalid_type(node, expected));
    return std::span<const NodePtr>(node.items);
}

}  // namespace corvo::yaml
