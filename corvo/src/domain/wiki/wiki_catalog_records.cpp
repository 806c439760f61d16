/*
 * Translates the page part of a catalogue entry between JSON and its record by hand, because keys
 * without a member of their own have to survive the round trip. Decoding sorts each key into a
 * named field or into the kept remainder, and encoding puts the two back together.
 */
#include "domain/wiki/wiki_catalog_records.hpp"

namespace corvo::json {

Result<wiki::WikiCatalogItem> Codec<wiki::WikiCatalogItem>::decode(const bj::value& v, DecodeContext& ctx) {
    // Only an object: the kept keys have no place in an array of values.
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "struct WikiCatalogItem"));
    static constexpr std::string_view named[] = {"title", "content"};
    // Checked before the loop, which would otherwise let a later title or content silently replace
    // an earlier one.
    if (const std::string* dup = ctx.duplicate_here(named))
        return std::unexpected(ctx.error("duplicate field `" + *dup + "`"));
    wiki::WikiCatalogItem out;
    for (const auto& kv : v.get_object()) {
        std::optional<std::string>* field = kv.key() == "title"     ? &out.title
                                            : kv.key() == "content" ? &out.content
                                                                    : nullptr;
        if (!field) {
            out.others.insert_or_assign(kv.key(), kv.value());
            continue;
        }
        // The key stays on the context while its value is decoded, so an error is raised with that
        // key in place; it is popped only after success.
        ctx.push(kv.key());
        auto r = Codec<std::optional<std::string>>::decode(kv.value(), ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        ctx.pop();
        *field = std::move(*r);
    }
    return out;
}

bj::value Codec<wiki::WikiCatalogItem>::encode(const wiki::WikiCatalogItem& v) {
    bj::object o;
    o["title"] = Codec<std::optional<std::string>>::encode(v.title);
    o["content"] = Codec<std::optional<std::string>>::encode(v.content);
    // Decoding never puts title or content among the others, so this cannot overwrite them for a
    // decoded record; in one built by hand, such a key would win over the field.
    for (const auto& kv : v.others) o.insert_or_assign(kv.key(), kv.value());
    return o;
}

}  // namespace corvo::json
