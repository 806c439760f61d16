#include "domain/wiki/wiki_document_meta.hpp"

namespace corvo::wiki {

namespace {

std::optional<std::string> text_member(const boost::json::value* metadata, std::string_view key) {
    if (!metadata || !metadata->is_object()) return std::nullopt;
    const auto* v = metadata->as_object().if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

}  // namespace

std::optional<std::string> wiki_content_hash(const boost::json::value* metadata) {
    if (metadata && metadata->is_object() && metadata->as_object().contains("content_hash"))
        return text_member(metadata, "content_hash");
    return text_member(metadata, "ContentHash");
}

std::optional<std::string> wiki_chapter_number(const boost::json::value* metadata) {
    return text_member(metadata, "chapter_number");
}

}  // namespace corvo::wiki
