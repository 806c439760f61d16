#pragma once
// Fields of a parsed wiki document's metadata object.

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace corvo::wiki {

// "content_hash", else "ContentHash"; nothing when the metadata, the member or a text is missing.
std::optional<std::string> wiki_content_hash(const boost::json::value* metadata);
// "chapter_number", a text.
std::optional<std::string> wiki_chapter_number(const boost::json::value* metadata);

}  // namespace corvo::wiki
