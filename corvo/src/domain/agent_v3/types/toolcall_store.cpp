#include "domain/agent_v3/types/toolcall_store.hpp"

#include "corvo/base/json_record_text.hpp"
#include "corvo/base/json_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace corvo::agent_v3 {

// The shard comes from the key's last bytes and its length, a cheaper mix than the full hash the
// shard's map takes again: the keys (call ids, uuids) differ at their ends.
ToolCallStoreMap::Shard& ToolCallStoreMap::shard_for(const std::string& key) const {
    std::uint64_t tail = 0;
    const std::size_t n = std::min<std::size_t>(key.size(), sizeof tail);
    std::memcpy(&tail, key.data() + key.size() - n, n);
    std::uint64_t h = (tail ^ key.size()) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return shards_[h % shard_count];
}

std::optional<ToolCallModel> ToolCallStoreMap::get(const std::string& key) const {
    Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second.call;
}

bool ToolCallStoreMap::contains(const std::string& key) const {
    Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.entries.contains(key);
}

void ToolCallStoreMap::insert(std::string key, ToolCallModel call) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    shard.entries.insert_or_assign(std::move(key), Entry{std::move(call), nullptr, nullptr});
}

std::pair<ToolCallModel, bool> ToolCallStoreMap::insert_if_absent(const std::string& key,
                                                                  const std::function<ToolCallModel()>& make) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    if (auto it = shard.entries.find(key); it != shard.entries.end()) return {it->second.call, false};
    auto [it, inserted] = shard.entries.emplace(key, Entry{make(), nullptr, nullptr});
    return {it->second.call, inserted};
}

bool ToolCallStoreMap::erase(const std::string& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return shard.entries.erase(key) > 0;
}

bool ToolCallStoreMap::update(const std::string& key, const std::function<void(ToolCallModel&)>& change) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    it->second.text.reset();
    it->second.slot.reset();
    change(it->second.call);
    return true;
}

bool ToolCallStoreMap::read(const std::string& key, const std::function<void(const ToolCallModel&)>& look) const {
    Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    look(it->second.call);
    return true;
}

std::map<std::string, ToolCallModel> ToolCallStoreMap::entries() const {
    std::map<std::string, ToolCallModel> out;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, entry] : shard.entries) out.emplace(key, entry.call);
    }
    return out;
}

std::size_t ToolCallStoreMap::size() const {
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        n += shard.entries.size();
    }
    return n;
}

std::vector<ToolCallStoreMap::Written> ToolCallStoreMap::written(bool spans) const {
    std::vector<Written> out;
    for (Shard& shard : shards_) {
        // Exclusive: a text or slot made here is kept in its entry.
        std::unique_lock lock(shard.mutex);
        for (auto& [key, entry] : shard.entries) {
            Written w{key, entry.text, std::nullopt};
            if (!w.text && spans && entry.slot) {
                if (auto form = entry.slot->kept()) {
                    w.span = json::TextSpan{entry.slot, nullptr, std::move(form), nullptr};
                    out.push_back(std::move(w));
                    continue;
                }
            }
            if (!w.text) {
                w.text = std::make_shared<const std::string>(json::encoded_text(entry.call));
                if (w.text->size() <= kept_text_limit) entry.text = w.text;
                else if (spans) {
                    if (!entry.slot) entry.slot = std::make_shared<json::SpanSlot>();
                    w.span = json::TextSpan{entry.slot, std::move(w.text), nullptr, nullptr};
                }
            }
            out.push_back(std::move(w));
        }
    }
    std::sort(out.begin(), out.end(), [](const Written& a, const Written& b) { return a.key < b.key; });
    return out;
}

std::optional<std::string> ToolCallStoreMap::remade(const std::string& key,
                                                    const std::shared_ptr<json::SpanSlot>& slot) const {
    Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end() || it->second.slot != slot) return std::nullopt;
    return json::encoded_text(it->second.call);
}

void ToolCallStoreMap::append_text(std::string& out) const {
    const std::vector<Written> texts = written(false);
    out += '{';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        json::append_quoted(out, texts[i].key);
        out += ':';
        out += *texts[i].text;
    }
    out += '}';
}

void ToolCallStoreMap::append_spans(json::SpannedText& out) const {
    std::vector<Written> parts = written(true);
    out += '{';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ',';
        json::append_quoted(out.buffer(), parts[i].key);
        out += ':';
        if (!parts[i].span) {
            out.buffer() += *parts[i].text;
            parts[i].text.reset();
            continue;
        }
        json::TextSpan& span = *parts[i].span;
        span.remake = [this, key = std::move(parts[i].key), slot = span.slot] { return remade(key, slot); };
        out.append_span(std::move(span));
        parts[i].span.reset();
    }
    out += '}';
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
    return Codec<std::map<std::string, agent_v3::ToolCallModel>>::encode(
        store ? store->entries() : std::map<std::string, agent_v3::ToolCallModel>{});
}

void Codec<agent_v3::ToolCallStore>::append_text(std::string& out, const agent_v3::ToolCallStore& store) {
    if (store) store->append_text(out);
    else out += "{}";
}

void Codec<agent_v3::ToolCallStore>::append_spans(SpannedText& out, const agent_v3::ToolCallStore& store) {
    if (store) store->append_spans(out);
    else out.append("{}", 2);
}

}  // namespace corvo::json
