#include "domain/agent_v3/types/render_cache.hpp"

#include <charconv>

namespace corvo::agent_v3 {

constexpr std::string_view part_separator = "\n\n";

std::size_t JoinedText::size() const {
    std::size_t size = 0;
    for (const auto& part : parts_) size += (size ? part_separator.size() : 0) + part->size();
    return size;
}

std::string JoinedText::text() const {
    std::string out;
    out.reserve(size());
    for (const auto& part : parts_) {
        if (!out.empty()) out += part_separator;
        out += *part;
    }
    return out;
}

bool operator==(const JoinedText& a, const JoinedText& b) {
    if (a.parts_ == b.parts_) return true;
    return a.size() == b.size() && a.text() == b.text();
}

std::string corvo_json_debug(const JoinedText& text) { return json::debug_form(text.text()); }

std::optional<RenderResult> RenderCacheMap::get(std::uint64_t key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void RenderCacheMap::insert(std::uint64_t key, RenderResult result) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(key, std::move(result));
}

std::map<std::uint64_t, RenderResult> RenderCacheMap::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::size_t RenderCacheMap::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

RenderCache make_render_cache(std::map<std::uint64_t, RenderResult> entries) {
    auto cache = std::make_shared<RenderCacheMap>();
    for (auto& [key, result] : entries) cache->insert(key, std::move(result));
    return cache;
}

std::string corvo_json_debug(const RenderCache& cache) { return json::to_json_text(cache); }

}  // namespace corvo::agent_v3

namespace corvo::json {

Result<agent_v3::JoinedText> Codec<agent_v3::JoinedText>::decode(const bj::value& v, DecodeContext& ctx) {
    auto text = Codec<std::string>::decode(v, ctx);
    if (!text) return std::unexpected(std::move(text.error()));
    return agent_v3::JoinedText(std::move(*text));
}

bj::value Codec<agent_v3::JoinedText>::encode(const agent_v3::JoinedText& text) {
    bj::string out;
    out.reserve(text.size());
    for (const auto& part : text.parts()) {
        if (!out.empty()) out.append(agent_v3::part_separator);
        out.append(*part);
    }
    return out;
}

Result<agent_v3::RenderCache> Codec<agent_v3::RenderCache>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "a map"));
    auto cache = std::make_shared<agent_v3::RenderCacheMap>();
    for (const auto& kv : v.as_object()) {
        std::string_view name = kv.key();
        std::uint64_t key = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), key);
        if (name.empty() || ec != std::errc() || end != name.data() + name.size())
            return std::unexpected(invalid_value(ctx, bj::value(name), "u64"));
        ctx.push(name);
        auto result = Codec<agent_v3::RenderResult>::decode(kv.value(), ctx);
        ctx.pop();
        if (!result) return std::unexpected(std::move(result.error()));
        cache->insert(key, std::move(*result));
    }
    return cache;
}

bj::value Codec<agent_v3::RenderCache>::encode(const agent_v3::RenderCache& cache) {
    bj::object out;
    if (cache)
        for (auto& [key, result] : cache->entries()) out.emplace(std::to_string(key), Codec<agent_v3::RenderResult>::encode(result));
    return out;
}

}  // namespace corvo::json
