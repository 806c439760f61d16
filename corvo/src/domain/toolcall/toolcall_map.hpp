#pragma once
// A concurrent map split into shards by key hash, each shard behind its own read-write lock. A
// lookup locks only its key's shard; nothing is held after an operation returns.

#include "domain/toolcall/toolcall_entity.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace corvo::toolcall {

template <class K, class V, std::size_t Shards = 16>
class ShardedMap {
public:
    std::optional<V> get(const K& key) const {
        const auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.values.find(key);
        if (it == s.values.end()) return std::nullopt;
        return it->second;
    }
    void insert(const K& key, V value) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        s.values.insert_or_assign(key, std::move(value));
    }
    // Changes the entry under the shard's write lock; nothing when absent.
    std::optional<V> update(const K& key, const std::function<void(V&)>& change) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.values.find(key);
        if (it == s.values.end()) return std::nullopt;
        change(it->second);
        return it->second;
    }
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.values.size();
        }
        return n;
    }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<K, V> values;
    };
    Shard& shard(const K& key) { return shards_[std::hash<K>{}(key) % Shards]; }
    const Shard& shard(const K& key) const { return shards_[std::hash<K>{}(key) % Shards]; }
    std::array<Shard, Shards> shards_;
};

// The tool calls of one turn by id, shared by the plan loop and the tool runs.
using ToolcallMap = ShardedMap<std::string, ToolcallEntity>;
using SharedToolcallMap = std::shared_ptr<ToolcallMap>;

}  // namespace corvo::toolcall
