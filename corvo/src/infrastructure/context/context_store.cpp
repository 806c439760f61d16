/*
 * Guards a map of texts with one mutex that each operation takes for itself, and hands values out
 * as copies or by move, never as references into the map. A read followed by an insert is
 * therefore two steps, between which another thread may change the key.
 */
#include "infrastructure/context/context_store.hpp"

namespace corvo::context {

std::optional<std::string> ContextStore::read(std::string_view key) const {
    std::lock_guard lock(m_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    return std::nullopt;
}

void ContextStore::insert(std::string key, std::string value) {
    std::lock_guard lock(m_);
    values_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> ContextStore::remove(std::string_view key) {
    std::lock_guard lock(m_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // The value is moved out before erase destroys its node. Lookup and erase share one lock, so
    // two concurrent removers cannot both receive it.
    std::string value = std::move(it->second);
    values_.erase(it);
    return value;
}

std::optional<std::string> read_context_value(const ContextStore& store, std::string_view key) { return store.read(key); }
void insert_context_value(ContextStore& store, std::string key, std::string value) {
    store.insert(std::move(key), std::move(value));
}
std::optional<std::string> remove_context_value(ContextStore& store, std::string_view key) { return store.remove(key); }

}  // namespace corvo::context
