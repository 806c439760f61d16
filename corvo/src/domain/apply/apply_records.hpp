/*
 * Plain value types that carry an edit into the apply operations and its result out, plus the
 * record under which a finished fast apply is stored. The requests differ in the form of the edit:
 * fast apply and search_replace take it as one text in edit_plan, while the two structured
 * requests take blocks already split into old and new text. Only ApplyContext has a JSON codec
 * here.
 */
#pragma once
// The requests and results of the apply operations, and the stored record of a fast apply.

#include "domain/apply/replaceable_block.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::apply {

struct FastApplyRequest {
    std::string source_id;
    std::string code_before;
    std::string edit_plan;
    std::string edit_instruction;
    std::string file_path;
    std::string user_message_id;
    // When set, fast apply edits this text instead of code_before and also stores it as the
    // record's code_before.
    std::optional<std::string> code_before_real;
    std::optional<std::string> language;
    std::optional<std::string> guideline;
};

struct FastApplyOutput {
    std::string code_after;
    // Empty when the result came from a stored record, since FastApplyRecord keeps no model name.
    std::string model_config_name;
};

struct SearchReplaceRequest {
    std::string user_message_id;
    std::string file_path;
    std::string code_before;
    std::string edit_plan;
    std::string edit_instruction;
};

struct SearchReplaceStructureBlocksRequest {
    std::string user_message_id;
    std::string file_path;
    std::string code_before;
    std::vector<SearchReplaceFixResponseItem> edit_blocks;
    std::string edit_instruction;
    // A second text to try when the blocks do not resolve against code_before.
    std::optional<std::string> code_before_real;
};

struct FindReplaceableBlocksRequest {
    std::string user_message_id;
    std::string code_before;
    std::vector<SearchReplaceFixResponseItem> edit_blocks;
    std::string edit_instruction;
    std::string file_path;
};

enum class FastApplySourceType : std::uint8_t { tool_call = 0, code_block = 1 };
std::string_view source_type_text(FastApplySourceType t);

// The edit context of a stored record: every key written, an absent one as null.
struct ApplyContext {
    std::string target_file;
    std::optional<std::string> language;
    std::optional<std::string> guideline;
    bool operator==(const ApplyContext&) const = default;
};
CORVO_JSON_RECORD(ApplyContext, (), (target_file, language, guideline))
constexpr json::RecordOptions corvo_json_options(const ApplyContext*) { return {.null_for_absent = true}; }

struct FastApplyRecord {
    std::string source_id;
    FastApplySourceType source_type = FastApplySourceType::tool_call;
    std::string code_before;
    std::string edit_plan;
    std::string edit_instruction;
    ApplyContext edit_context;
    std::string full_prompt;
    std::string code_after;
};

}  // namespace corvo::apply

CORVO_JSON_RECORD_EXTERN(corvo::apply::ApplyContext);
