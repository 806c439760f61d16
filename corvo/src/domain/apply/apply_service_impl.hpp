#pragma once
// The apply service: fast apply with its block fallback, SEARCH/REPLACE resolution with one model
// repair, block location, and the two IDE requests of service "fast_apply".

#include "domain/apply/apply_model_call.hpp"
#include "domain/apply/apply_service.hpp"
#include "domain/apply/edit_blocks.hpp"
#include "domain/apply/fast_apply_record_repository.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace corvo::apply {

// Fast apply rewrites files of at most this many lines; longer ones take the block road.
inline constexpr std::size_t fast_apply_line_limit = 1000;
// Files above this many bytes get no model repair when no limit is configured.
inline constexpr std::uint64_t default_fix_edit_file_size_limit = 50000;

struct ApplyServiceOptions {
    model::SharedModelManager* model_manager = nullptr;  // none: no configured models or prompts
    // The repair size limit; default: the dynamic configuration's fixEditFileSizeLimit.
    std::function<boost::asio::awaitable<std::uint64_t>(chat::AgentContext)> fix_edit_file_size_limit;
    // The installation kind; default: AI_NATIVE_ENV, read at each call.
    std::function<std::optional<std::string>()> ai_native_env;
};

// The dynamic configuration's limit; 50000 when absent or when the read fails (logged).
boost::asio::awaitable<std::uint64_t> get_fix_edit_file_size_limit(chat::AgentContext context);

// Whether the installation kind takes the plugin flow of fast apply.
bool is_plugin_env(const std::optional<std::string>& value);

class ApplyServiceImpl final : public ApplyService {
public:
    ApplyServiceImpl(std::shared_ptr<model::ModelService> model_service,
                     std::shared_ptr<FastApplyRecordRepository> fast_apply_record_repository,
                     std::shared_ptr<chat_turn::ChatTurnService> chat_turn_service, ApplyServiceOptions options = {});

    boost::asio::awaitable<std::expected<FastApplyOutput, ApplyError>> fast_apply(
        chat::AgentContext context, FastApplyRequest request, model::CustomModel model,
        FastApplySourceType source_type, model::RawChatFunction selection) override;
    boost::asio::awaitable<std::expected<AppliedContent, ApplyError>> search_replace_structure_blocks(
        chat::AgentContext context, SearchReplaceStructureBlocksRequest request, model::CustomModel model,
        model::RawChatFunction selection, std::optional<agent_v3::AgentType> agent_type) override;
    boost::asio::awaitable<LocatedBlocks> find_replaceable_blocks(chat::AgentContext context,
                                                                  FindReplaceableBlocksRequest request,
                                                                  model::CustomModel model,
                                                                  model::RawChatFunction selection) override;
    boost::asio::awaitable<std::expected<AppliedContent, ApplyError>> search_replace(
        chat::AgentContext context, SearchReplaceRequest request, model::CustomModel model,
        model::RawChatFunction selection, std::optional<agent_v3::AgentType> agent_type) override;
    boost::asio::awaitable<std::expected<ChatFastApplyResponse, ApplyError>> chat_request_fast_apply(
        chat::AgentContext context, ChatFastApplyRequest request) override;
    boost::asio::awaitable<std::expected<FixSearchReplaceApiResponse, ApplyError>> fix_search_replace_blocks_api(
        chat::AgentContext context, FixSearchReplaceApiRequest request, model::RawChatFunction function) override;

    // The model's repaired blocks for blocks that did not match.
    boost::asio::awaitable<std::expected<SearchReplaceFixResponse, ApplyError>> fix_search_replace_blocks(
        chat::AgentContext context, SearchReplaceStructureBlocksRequest request,
        std::string error_message, model::CustomModel model, model::RawChatFunction selection,
        std::optional<agent_v3::AgentType> agent_type, std::string trace_id);
    // Blocks written by a model for an edit plan: the fallback of fast apply.
    boost::asio::awaitable<std::expected<SearchReplaceFixResponse, ApplyError>> fix_fast_apply_by_editing_blocks(
        chat::AgentContext context, FastApplyRequest request, model::CustomModel model,
        model::RawChatFunction selection, std::string trace_id);

private:
    boost::asio::awaitable<std::expected<FastApplyOutput, ApplyError>> fast_apply_in_trace(
        chat::AgentContext context, FastApplyRequest request, model::CustomModel model,
        FastApplySourceType source_type, model::RawChatFunction selection, std::string trace_id);
    boost::asio::awaitable<std::uint64_t> size_limit(chat::AgentContext context);

    ApplyModelDeps deps_;
    std::shared_ptr<FastApplyRecordRepository> records_;
    ApplyServiceOptions options_;
};

// The apply service as the tool-call service uses it.
class ToolcallApplyOperations final : public toolcall::ApplyOperations {
public:
    explicit ToolcallApplyOperations(std::shared_ptr<ApplyService> apply) : apply_(std::move(apply)) {}

    boost::asio::awaitable<std::expected<std::string, std::string>> fast_apply(chat::AgentContext context,
                                                                               toolcall::FastApplyRequest request,
                                                                               model::CustomModel model) override;
    boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>>
    search_replace_structure_blocks(chat::AgentContext context, toolcall::StructureApplyRequest request,
                                    model::CustomModel model, std::uint8_t scene, std::uint8_t agent_type) override;
    boost::asio::awaitable<std::expected<std::vector<toolcall::EditBlock>, std::vector<std::string>>>
    find_replaceable_blocks(chat::AgentContext context, toolcall::FindBlocksRequest request,
                            model::CustomModel model) override;
    boost::asio::awaitable<std::expected<std::string, std::string>> search_replace(
        chat::AgentContext context, toolcall::SearchReplaceRequest request, model::CustomModel model,
        std::uint8_t scene, std::uint8_t agent_type) override;
    // The text search's match of the old block, when one is similar enough.
    std::optional<std::string> find_similar_region(std::string_view file, std::string_view old_block,
                                                   std::string_view new_block) const override;

private:
    std::shared_ptr<ApplyService> apply_;
};

}  // namespace corvo::apply
