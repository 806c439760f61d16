/*
 * Converts the shared key-value store to and from a JSON object. Reading fills a fresh store that
 * no one else holds yet, so it takes no lock; writing locks, because other holders may be changing
 * the entries.
 */
#include "domain/records/chat/agent_context.hpp"

namespace corvo::json {

Result<std::shared_ptr<chat::KvStore>> Codec<std::shared_ptr<chat::KvStore>>::decode(const bj::value& v,
                                                                                     DecodeContext& ctx) {
    // A stored context holds only texts in its store.
    auto values = Codec<std::map<std::string, std::string>>::decode(v, ctx);
    if (!values) return std::unexpected(std::move(values.error()));
    auto store = std::make_shared<chat::KvStore>();
    for (auto& [key, value] : *values) store->values.emplace(key, bj::value(value));
    return store;
}

bj::value Codec<std::shared_ptr<chat::KvStore>>::encode(const std::shared_ptr<chat::KvStore>& store) {
    // A null pointer is written as an empty object, the same as a store without entries.
    if (!store) return bj::object{};
    std::lock_guard lock(store->m);
    return Codec<std::map<std::string, bj::value>>::encode(store->values);
}

}  // namespace corvo::json
