#pragma once
// The chat context entity of a tool run outside any chat: every operation answers at once with a
// neutral value, nothing is sent anywhere and nothing is stored.

#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/agent/agent_provider.hpp"

namespace corvo::handler {

// What a test agent holds; its copies hold copies of the same values.
struct TestAgentValues {
    chat::AgentContext context;
    std::optional<std::string> session_id;  // handed out as "" when absent
    base::CancellationToken cancellation_token;
    chat::SharedCustomModel model_info;
    std::shared_ptr<agent::AgentProvider> agent_provider;
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context;
};

class TestAgent final : public chat::ChatContextEntity {
public:
    explicit TestAgent(TestAgentValues values) : values_(std::move(values)) {}

    std::type_index type_id() const override;
    boost::asio::awaitable<void> start_initial_notification(bool is_v3_process) override;
    boost::asio::awaitable<void> send_text_message(chat::GeneralChatStreamingData chunk) override;
    boost::asio::awaitable<void> send_plan_item(chat::ChatPlanItemEventPayload payload,
                                                chat::TypedMessageContent update) override;
    // Dropped as it comes: not read back into a record first.
    boost::asio::awaitable<void> send_plan_item_from(std::string payload, chat::ContentSource update) override;
    const chat_turn::ChatTurnEntity& chat_turn() const override;
    boost::asio::awaitable<void> finish(chat::TurnOutcome outcome) override;
    boost::asio::awaitable<void> pause() override;
    boost::asio::awaitable<void> queuing(chat::RequestWaitInQueueEvent event) override;
    boost::asio::awaitable<void> cancel(std::string reason) override;
    boost::asio::awaitable<void> fee_usage(chat::FeeUsageEvent event) override;
    boost::asio::awaitable<void> token_usage(chat_turn::TokenUsageEvent usage) override;
    boost::asio::awaitable<void> update_token_usage_from_framework(chat::TokenUsage usage) override;
    boost::asio::awaitable<void> send_agent_call_event(chat::AgentCall call) override;
    const chat::AgentContext& agent_context() const override;
    const std::vector<chat::ContentPart>& original_request() const override;
    std::string reply_to_message_id() const override;
    std::string response_message_id() const override;
    std::string session_id() const override;
    base::CancellationToken child_cancellation_token() const override;
    chat::SharedCustomModel get_model_info() const override;
    chat::SharedCustomModel current_model_info() const override;
    void override_model_info(chat::SharedCustomModel model) override;
    bool is_model_decoupling_enabled() const override;
    boost::asio::awaitable<void> wait_for_model_config() override;
    boost::asio::awaitable<std::shared_ptr<const chat_turn::ChatTurnContext>> chat_turn_context() override;
    boost::asio::awaitable<void> append_references(std::vector<context::ContextResolverReference> references) override;
    boost::asio::awaitable<void> save_fee_usage(chat::FeeUsageEvent event) override;
    std::optional<bool> related_to_workspace() const override;
    std::optional<chat::ShallowMementoType> smt() const override;
    std::optional<chat_turn::CoreMemoryType> cmt() const override;
    std::optional<bool> refresh_project_memento() const override;
    std::optional<agent::AgentDefinition> agent_definition() const override;
    boost::asio::awaitable<std::optional<std::string>> custom_agent_prompt() override;
    agent_v3::AgentType agent_type() const override;
    bool agent_process_support() const override;
    std::shared_ptr<agent::AgentProvider> agent_provider() const override;
    bool is_local_task_strategy() const override;
    std::string agent_name() const override;
    chat::SharedChatContextEntity fork_for_sub_agent(std::shared_ptr<agent::AgentProvider> provider,
                                                     chat::SharedCustomModel model) const override;
    chat::SharedChatContextEntity fork_with_model_info(chat::SharedCustomModel model) const override;
    std::vector<agent_v3::AgentType> agent_type_chain() const override;
    std::shared_ptr<agent::AgentProvider> parent_agent_provider() const override;
    boost::asio::awaitable<void> update_content_message(chat::TypedMessageContent update) override;
    boost::asio::awaitable<void> flush_content_message() override;
    boost::asio::awaitable<std::expected<chat::SharedChatContextEntity, chat::ChatServiceError>> new_turn_in_stream(
        chat::NewTurnInStreamArgs args) override;
    boost::asio::awaitable<void> send_session_title(chat::SessionTitleEventPayload payload) override;
    boost::asio::awaitable<std::optional<chat::TurnContentMessage>> get_turn_content_message() override;
    boost::asio::awaitable<void> wait_snapshot_handle() override;
    boost::asio::awaitable<void> wait_ckg_retrieve() override;
    boost::asio::awaitable<std::optional<chat::MessagePlanItem>> update_content_message_if_need_upsert_finish(
        std::string label) override;
    boost::asio::awaitable<void> snapshot_chat_turn_finish() override;
    boost::asio::awaitable<void> notify_usage(chat::NotifyUsageEvent event) override;
    boost::asio::awaitable<void> content_filter_warning(chat::LLMContentFilterWarningEvent event) override;
    boost::asio::awaitable<void> upsert_turn_notification(chat::NotificationPayload notification) override;
    boost::asio::awaitable<void> update_snapshot_info(
        std::string toolcall_id, std::vector<framework::tool::FileToolcallDataChange> changes) override;
    boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
    get_message_ai_edit_file_diff_list(snapshot::AiEditFileDiffListRequest request) override;
    boost::asio::awaitable<std::expected<std::vector<chat::ChatMessageRecord>, std::string>>
    get_all_user_messages_without_content_by_session_id(std::string session_id) override;
    std::shared_ptr<const chat_turn::Context> render_context() const override;
    std::shared_ptr<const chat::RenderVariables> render_variables() const override;
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override;
    std::optional<protocol::RuntimeEnvironmentListResponse> runtime_environment_list() const override;
    std::optional<chat::RequestFlags> request_flags() const override;
    bool request_switch() const override;
    boost::asio::awaitable<bool> previous_turn_user_canceled() override;

private:
    TestAgentValues values_;
};

// The agent a test agent names: a custom agent "TestAgent" without record, id or avatar.
std::shared_ptr<agent::AgentProvider> test_agent_provider();

}  // namespace corvo::handler
