#pragma once
// The user's selection in an editor and the code elements the current editor refers to.

#include "corvo/base/json_codec.hpp"
#include "domain/records/context/context_resolver_records.hpp"
#include "infrastructure/ide_model/text_document.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::context {

// Every member is required.
struct Selection {
    Position start;   // the earlier end
    Position end;     // the later end
    Position active;  // where the cursor is
    Position anchor;  // where the selection began
    bool is_empty = false;
    std::string text;
    bool is_single_line = false;
};
CORVO_JSON_RECORD(Selection, (), (start, end, active, anchor, is_empty, text, is_single_line))

// A class or type that the current editor refers to.
struct RefInfo {
    std::string file_path;
    std::string name;
    std::string content;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    bool operator==(const RefInfo&) const = default;
};
CORVO_JSON_RECORD(RefInfo, (), (file_path, name, content, start_line, end_line))

}  // namespace corvo::context

CORVO_JSON_RECORD_EXTERN(corvo::context::Selection);
CORVO_JSON_RECORD_EXTERN(corvo::context::RefInfo);
