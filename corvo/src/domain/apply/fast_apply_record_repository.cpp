/*
 * Writes fast apply records to the fast_apply_record table and reads one back by its source. The
 * source type is stored as text and the edit context as JSON, so create and find_by_source must
 * agree on both forms. Failed statements and row conversions come back as database errors, stored
 * values that cannot be decoded as system errors.
 */
#include "domain/apply/fast_apply_record_repository.hpp"

#include "infrastructure/dal/model/entities.hpp"
#include "infrastructure/dal/model/entity.hpp"
#include "infrastructure/util/object_id.hpp"

namespace corvo::apply {

// Everything but code_block maps to "tool_call", so a further source type needs its own text here
// and a matching branch in find_by_source.
std::string_view source_type_text(FastApplySourceType t) {
    return t == FastApplySourceType::code_block ? "code_block" : "tool_call";
}

boost::asio::awaitable<std::expected<void, ApplyError>> FastApplyRecordRepositoryImpl::create(FastApplyRecord record) {
    // Parameters bind by position, so the emplace_back calls below must keep the order of this
    // column list. Columns left out of it take their table defaults.
    dal::Statement insert{
        "INSERT INTO fast_apply_record (fast_apply_record_id, source_id, source_type, code_before, edit_plan, "
        "edit_instruction, edit_context, full_prompt, code_after) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {}};
    // The record id is made here and is not handed back to the caller, who finds the record again
    // by source type and source id.
    insert.params.emplace_back(util::new_object_id());
    insert.params.emplace_back(std::move(record.source_id));
    insert.params.emplace_back(std::string(source_type_text(record.source_type)));
    insert.params.emplace_back(std::move(record.code_before));
    insert.params.emplace_back(std::move(record.edit_plan));
    insert.params.emplace_back(std::move(record.edit_instruction));
    insert.params.emplace_back(json::to_json_text(record.edit_context));
    insert.params.emplace_back(std::move(record.full_prompt));
    insert.params.emplace_back(std::move(record.code_after));
    auto done = co_await db_.execute_statement(std::move(insert));
    if (!done) co_return std::unexpected(ApplyError::database(done.error().display()));
    co_return std::expected<void, ApplyError>{};
}

boost::asio::awaitable<std::expected<std::optional<FastApplyRecord>, ApplyError>>
FastApplyRecordRepositoryImpl::find_by_source(FastApplySourceType source_type, std::string source_id) {
    // With LIMIT 1 the result has at most one row, so taking the front entity below drops nothing
    // that was fetched.
    dal::Statement select{
        "SELECT id, fast_apply_record_id, source_id, source_type, code_before, edit_plan, edit_instruction, "
        "edit_context, full_prompt, code_after, created_at, updated_at, deleted_at FROM fast_apply_record "
        "WHERE source_type = ? AND source_id = ? LIMIT 1",
        {}};
    select.params.emplace_back(std::string(source_type_text(source_type)));
    select.params.emplace_back(std::move(source_id));
    auto rows = co_await db_.query_rows(std::move(select));
    if (!rows) co_return std::unexpected(ApplyError::database(rows.error().display()));
    auto entities = dal::model::from_rows<dal::model::FastApplyRecord>(*rows);
    if (!entities) co_return std::unexpected(ApplyError::database(entities.error().display()));
    // No matching row is a success with an empty optional, which callers must tell apart from an
    // error.
    if (entities->empty()) co_return std::nullopt;
    auto& row = entities->front();
    FastApplyRecord out;
    // Accepts just the two texts that source_type_text writes; any other value is an error and not
    // a default.
    if (row.source_type == "tool_call") out.source_type = FastApplySourceType::tool_call;
    else if (row.source_type == "code_block") out.source_type = FastApplySourceType::code_block;
    else co_return std::unexpected(ApplyError::system("Invalid source type: " + row.source_type));
    // Parsed before any field is moved out of the row, since the error message still needs the
    // stored text.
    auto context = json::from_text<ApplyContext>(row.edit_context);
    if (!context)
        co_return std::unexpected(
            ApplyError::system("Failed to deserialize ApplyContext " + row.edit_context + ": " + context.error().message));
    // The strings are moved because the entity is not used again. The row's own ids and timestamps
    // are not carried into the result.
    out.source_id = std::move(row.source_id);
    out.code_before = std::move(row.code_before);
    out.edit_plan = std::move(row.edit_plan);
    out.edit_instruction = std::move(row.edit_instruction);
    out.edit_context = std::move(*context);
    out.full_prompt = std::move(row.full_prompt);
    out.code_after = std::move(row.code_after);
    co_return out;
}

}  // namespace corvo::apply
