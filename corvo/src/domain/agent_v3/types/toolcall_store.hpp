#pragma once
// The tool calls of a v3 agent run by the model's tool-call id, shared by every copy of the state
// that holds it (the tool-call cache). Split into independently locked shards; a shard lock is held
// for one lookup or insertion only. In JSON an object from each key to its tool call; a call's
// text is kept until the call changes, so a store written again (each checkpoint of the run)
// encodes only the calls changed since. A long call's text is not kept: written as spans, it is a
// span of its own with a slot the call keeps until it changes, where the checkpoint store files
// the pieces it stored the text as, so an unchanged long call is not written out again.

#include "domain/agent_v3/types/tool_call_model.hpp"

#include "corvo/base/json_text_spans.hpp"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvo::agent_v3 {

class ToolCallStoreMap {
public:
    std::optional<ToolCallModel> get(const std::string& key) const;
    bool contains(const std::string& key) const;
    // Stores the call under the key, replacing an earlier one.
    void insert(std::string key, ToolCallModel call);
    // The call already stored under the key (second false), or the one `make` builds, stored
    // (second true); one shard lock covers the lookup and the insertion.
    std::pair<ToolCallModel, bool> insert_if_absent(const std::string& key,
                                                    const std::function<ToolCallModel()>& make);
    bool erase(const std::string& key);
    // Runs `change` on the call stored under the key, under the shard's exclusive lock (`read`:
    // shared lock, the call unchanged); false when there is none.
    bool update(const std::string& key, const std::function<void(ToolCallModel&)>& change);
    bool read(const std::string& key, const std::function<void(const ToolCallModel&)>& look) const;
    // Every entry, ordered by key.
    std::map<std::string, ToolCallModel> entries() const;
    std::size_t size() const;
    // The store's compact JSON text, the bytes of its codec's value written out.
    void append_text(std::string& out) const;
    // The same text with each long call's text a span: its text made now, or none when the call's
    // slot holds a form filed since the call last changed.
    void append_spans(json::SpannedText& out) const;

private:
    static constexpr std::size_t shard_count = 16;
    // Calls whose text is longer are written again each time rather than kept twice, and are
    // spans of their own.
    static constexpr std::size_t kept_text_limit = 64 * 1024;
    struct Entry {
        ToolCallModel call;
        std::shared_ptr<const std::string> text;  // none until written, and again once the call changes
        std::shared_ptr<json::SpanSlot> slot;      // a long call's, from its first span until it changes
    };
    // The entries' keys in order, each with its kept text or its span.
    struct Written {
        std::string key;
        std::shared_ptr<const std::string> text;
        std::optional<json::TextSpan> span;
    };
    std::vector<Written> written(bool spans) const;
    std::optional<std::string> remade(const std::string& key, const std::shared_ptr<json::SpanSlot>& slot) const;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, Entry> entries;
    };
    Shard& shard_for(const std::string& key) const;

    mutable std::array<Shard, shard_count> shards_;
};

using ToolCallStore = std::shared_ptr<ToolCallStoreMap>;
// The planning state's tool-call cache, handed to every tool-call repository of the run.
using ToolCallCache = ToolCallStore;

ToolCallStore make_toolcall_store(std::map<std::string, ToolCallModel> entries = {});
std::string corvo_json_debug(const ToolCallStore& store);

}  // namespace corvo::agent_v3

namespace corvo::json {

template <>
struct Codec<agent_v3::ToolCallStore> {
    static Result<agent_v3::ToolCallStore> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const agent_v3::ToolCallStore& store);
    static void append_text(std::string& out, const agent_v3::ToolCallStore& store);
    static void append_spans(SpannedText& out, const agent_v3::ToolCallStore& store);
};

}  // namespace corvo::json
