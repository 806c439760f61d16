#pragma once
// The references a chat message shows for the document passages it used.

#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/context/render_context_records.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvo::docset {

// One reference per link, the first document of a link winning, in input order: "enterprise" for
// a passage of an enterprise set, else "http" for a link that starts with "http", else "file"; the
// snippet is the content's start of at most 200 display columns.
std::vector<chat::ExternalDocumentReferenceItem> build_doc_references(std::vector<context::ExternalDocument> documents);

// The longest start of `text` that fits in `columns` display columns: wide characters count 2,
// combining marks, zero-width and control characters 0, the others 1.
std::string_view display_prefix(std::string_view text, std::size_t columns);

}  // namespace corvo::docset
