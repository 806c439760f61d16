#include "domain/agent_v3/repo/tool_call_repository.hpp"

#include "domain/common/repository_error.hpp"

#include "corvo/base/random.hpp"

namespace corvo::agent_v3 {

namespace {

namespace asio = boost::asio;

class CachedToolCallRepository final : public ToolCallRepository {
public:
    CachedToolCallRepository(ToolCallCreator creator, ToolCallCache cache)
        : creator_(std::move(creator)), cache_(cache ? std::move(cache) : make_toolcall_store()) {}

    asio::awaitable<std::expected<ToolCallModel, ToolCallRepositoryError>> build_tool_call_record(
        framework::ToolCall call) override {
        co_return new_tool_call_record(call, creator_);
    }

    asio::awaitable<std::expected<ToolCallModel, ToolCallRepositoryError>> get_tool_call_record(
        std::string model_toolcall_id) override {
        if (auto found = cache_->get(model_toolcall_id)) co_return std::move(*found);
        co_return std::unexpected(tool_call_not_found(std::move(model_toolcall_id)));
    }

    asio::awaitable<std::expected<void, ToolCallRepositoryError>> save_tool_call_record(ToolCallModel record) override {
        std::string key = record.model_toolcall_id;
        cache_->insert(std::move(key), std::move(record));
        co_return std::expected<void, ToolCallRepositoryError>{};
    }

    // The lookup and the insertion happen under one shard lock, so two creators of one new call
    // share the record the first one stored.
    asio::awaitable<std::expected<ToolCallModel, ToolCallRepositoryError>> create_tool_call_record(
        framework::ToolCall call) override {
        auto [record, created] =
            cache_->insert_if_absent(call.id, [&] { return new_tool_call_record(call, creator_); });
        (void)created;
        co_return std::move(record);
    }

private:
    ToolCallCreator creator_;
    ToolCallCache cache_;
};

}  // namespace

ToolCallModel new_tool_call_record(const framework::ToolCall& call, const ToolCallCreator& creator) {
    ToolCallModel record;
    record.id = base::uuid_v4();
    record.name = call.function.name;
    record.params = call.function.arguments;
    record.state = ToolCallPhase::PendingConfirmation;
    record.model_toolcall_id = call.id;
    record.created_by = creator.created_by;
    record.agent_run_id = creator.agent_run_id;
    return record;
}

ToolCallRepositoryError tool_call_not_found(std::string model_toolcall_id) {
    return common::not_found_error(std::string(tool_call_entity), std::move(model_toolcall_id));
}

std::shared_ptr<ToolCallRepository> make_tool_call_repository(ToolCallCreator creator, ToolCallCache cache) {
    return std::make_shared<CachedToolCallRepository>(std::move(creator), std::move(cache));
}

}  // namespace corvo::agent_v3
