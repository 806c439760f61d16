/*
 * Forwards a test's calls on a chat context to a privately held handler::TestAgent and passes its
 * answers back unchanged. A test derives from the class and overrides the members it cares about,
 * and the rest keep going to inner_. The agent is a separate object, so calls it makes on itself
 * do not come back to the derived fake. Overriding one member therefore leaves the answers of
 * related members as they were, and a fake that needs them to agree must override them together.
 */
#pragma once
// The base of the tests' chat context entities: every member answers as the test agent does (at
// once, with a neutral value, nothing sent or stored). A fake overrides only the members its test
// sets or watches; type_id is the fake's own type.

#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "handler/chat/test_agent.hpp"

#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace corvo::testing {

// The asynchronous members are plain functions, not coroutines: they hand back the awaitable that
// inner_ made, and the caller awaits that one directly. An override in a derived fake may be a
// coroutine of its own, since callers see the same return type. Keep the fake alive until such an
// awaitable has completed, as it may refer to inner_.
class ChatContextEntityFake : public chat::ChatContextEntity {
public:
    // Since the class is polymorphic, typeid(*this) gives the type of the whole object and not of
    // this base. For a fake declared as struct Probe : ChatContextEntityFake, type_id() equals
    // typeid(Probe) with no override in Probe.
    std::type_index type_id() const override { return typeid(*this); }
    boost::asio::awaitable<void> start_initial_notification(bool is_v3_process) override {
        return inner_.start_initial_notification(is_v3_process);
    }
    boost::asio::awaitable<void> send_text_message(chat::GeneralChatStreamingData chunk) override {
        return inner_.send_text_message(chunk);
    }
    boost::asio::awaitable<void> send_plan_item(chat::ChatPlanItemEventPayload payload,
                                                chat::TypedMessageContent update) override {
        return inner_.send_plan_item(std::move(payload), std::move(update));
    }
    // The reference from inner_ is passed on without a copy. An override has to return something
    // that outlives the call, such as a member of the fake; a local would dangle.
    const chat_turn::ChatTurnEntity& chat_turn() const override { return inner_.chat_turn(); }
    boost::asio::awaitable<void> finish(chat::TurnOutcome outcome) override { return inner_.finish(outcome); }
    boost::asio::awaitable<void> pause() override { return inner_.pause(); }
    boost::asio::awaitable<void> queuing(chat::RequestWaitInQueueEvent event) override {
        return inner_.queuing(event);
    }
    // This and child_cancellation_token() both reach inner_. An override that only records the
    // reason keeps the cancel from inner_, so call the base member as well if the agent should
    // still get it.
    boost::asio::awaitable<void> cancel(std::string reason) override { return inner_.cancel(reason); }
    boost::asio::awaitable<void> fee_usage(chat::FeeUsageEvent event) override {
        return inner_.fee_usage(event);
    }
    boost::asio::awaitable<void> token_usage(chat_turn::TokenUsageEvent usage) override {
        return inner_.token_usage(std::move(usage));
    }
    // Separate from token_usage(), with another event type. A fake that counts usage through one
    // of the two does not see calls made to the other.
    boost::asio::awaitable<void> update_token_usage_from_framework(chat::TokenUsage usage) override {
        return inner_.update_token_usage_from_framework(usage);
    }
    boost::asio::awaitable<void> send_agent_call_event(chat::AgentCall call) override {
        return inner_.send_agent_call_event(call);
    }
    const chat::AgentContext& agent_context() const override { return inner_.agent_context(); }
    const std::vector<chat::ContentPart>& original_request() const override { return inner_.original_request(); }
    std::string reply_to_message_id() const override { return inner_.reply_to_message_id(); }
    std::string response_message_id() const override { return inner_.response_message_id(); }
    std::string session_id() const override { return inner_.session_id(); }
    base::CancellationToken child_cancellation_token() const override { return inner_.child_cancellation_token(); }
    chat::SharedCustomModel get_model_info() const override { return inner_.get_model_info(); }
    chat::SharedCustomModel current_model_info() const override { return inner_.current_model_info(); }
    // The model goes to inner_, as do the reads through get_model_info() and current_model_info().
    // A fake that overrides one of those getters with its own model will not reflect a model set
    // here unless it overrides this member too.
    void override_model_info(chat::SharedCustomModel model) override { inner_.override_model_info(std::move(model)); }
    bool is_model_decoupling_enabled() const override { return inner_.is_model_decoupling_enabled(); }
    boost::asio::awaitable<void> wait_for_model_config() override { return inner_.wait_for_model_config(); }
    boost::asio::awaitable<std::shared_ptr<const chat_turn::ChatTurnContext>> chat_turn_context() override {
        return inner_.chat_turn_context();
    }
    boost::asio::awaitable<void> append_references(std::vector<context::ContextResolverReference> references) override {
        return inner_.append_references(std::move(references));
    }
    // Distinct from fee_usage(), though both take the same event type. A fake that watches for one
    // has to override that one; neither forwards to the other here.
    boost::asio::awaitable<void> save_fee_usage(chat::FeeUsageEvent event) override {
        return inner_.save_fee_usage(std::move(event));
    }
    // The optional has three states: no value is different from false, so a fake that means "no"
    // must return false and not std::nullopt.
    std::optional<bool> related_to_workspace() const override { return inner_.related_to_workspace(); }
    std::optional<chat::ShallowMementoType> smt() const override { return inner_.smt(); }
    std::optional<chat_turn::CoreMemoryType> cmt() const override { return inner_.cmt(); }
    std::optional<bool> refresh_project_memento() const override { return inner_.refresh_project_memento(); }
    std::optional<agent::AgentDefinition> agent_definition() const override { return inner_.agent_definition(); }
    boost::asio::awaitable<std::optional<std::string>> custom_agent_prompt() override {
        return inner_.custom_agent_prompt();
    }
    agent_v3::AgentType agent_type() const override { return inner_.agent_type(); }
    bool agent_process_support() const override { return inner_.agent_process_support(); }
    std::shared_ptr<agent::AgentProvider> agent_provider() const override { return inner_.agent_provider(); }
    bool is_local_task_strategy() const override { return inner_.is_local_task_strategy(); }
    std::string agent_name() const override { return inner_.agent_name(); }
    // The fork is whatever inner_ returns, and inner_ knows nothing of the fake around it.
    // Overrides in a derived fake are therefore not carried into the fork; a test that follows the
    // sub agent's context must override this member and return a context of its own.
    chat::SharedChatContextEntity fork_for_sub_agent(std::shared_ptr<agent::AgentProvider> provider,
                                                     chat::SharedCustomModel model) const override {
        return inner_.fork_for_sub_agent(std::move(provider), std::move(model));
    }
    chat::SharedChatContextEntity fork_with_model_info(chat::SharedCustomModel model) const override {
        return inner_.fork_with_model_info(std::move(model));
    }
    // Answered apart from agent_type(). A fake that overrides only agent_type() still reports the
    // chain of inner_, so override both where the code under test compares them.
    std::vector<agent_v3::AgentType> agent_type_chain() const override { return inner_.agent_type_chain(); }
    std::shared_ptr<agent::AgentProvider> parent_agent_provider() const override {
        return inner_.parent_agent_provider();
    }
    boost::asio::awaitable<void> update_content_message(chat::TypedMessageContent update) override {
        return inner_.update_content_message(std::move(update));
    }
    boost::asio::awaitable<void> flush_content_message() override { return inner_.flush_content_message(); }
    // A fake can play a failed turn by returning std::unexpected with a ChatServiceError, which
    // reaches the caller as a value and not as an exception.
    boost::asio::awaitable<std::expected<chat::SharedChatContextEntity, chat::ChatServiceError>> new_turn_in_stream(
        chat::NewTurnInStreamArgs args) override {
        return inner_.new_turn_in_stream(std::move(args));
    }
    boost::asio::awaitable<void> send_session_title(chat::SessionTitleEventPayload payload) override {
        return inner_.send_session_title(payload);
    }
    boost::asio::awaitable<std::optional<chat::TurnContentMessage>> get_turn_content_message() override {
        return inner_.get_turn_content_message();
    }
    boost::asio::awaitable<void> wait_snapshot_handle() override { return inner_.wait_snapshot_handle(); }
    boost::asio::awaitable<void> wait_ckg_retrieve() override { return inner_.wait_ckg_retrieve(); }
    boost::asio::awaitable<std::optional<chat::MessagePlanItem>> update_content_message_if_need_upsert_finish(
        std::string label) override {
        return inner_.update_content_message_if_need_upsert_finish(std::move(label));
    }
    boost::asio::awaitable<void> snapshot_chat_turn_finish() override { return inner_.snapshot_chat_turn_finish(); }
    boost::asio::awaitable<void> notify_usage(chat::NotifyUsageEvent event) override {
        return inner_.notify_usage(event);
    }
    boost::asio::awaitable<void> content_filter_warning(chat::LLMContentFilterWarningEvent event) override {
        return inner_.content_filter_warning(event);
    }
    boost::asio::awaitable<void> upsert_turn_notification(chat::NotificationPayload notification) override {
        return inner_.upsert_turn_notification(std::move(notification));
    }
    boost::asio::awaitable<void> update_snapshot_info(
        std::string toolcall_id, std::vector<framework::tool::FileToolcallDataChange> changes) override {
        return inner_.update_snapshot_info(toolcall_id, changes);
    }
    boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
    get_message_ai_edit_file_diff_list(snapshot::AiEditFileDiffListRequest request) override {
        return inner_.get_message_ai_edit_file_diff_list(std::move(request));
    }
    boost::asio::awaitable<std::expected<std::vector<chat::ChatMessageRecord>, std::string>>
    get_all_user_messages_without_content_by_session_id(std::string session_id) override {
        return inner_.get_all_user_messages_without_content_by_session_id(std::move(session_id));
    }
    std::shared_ptr<const chat_turn::Context> render_context() const override { return inner_.render_context(); }
    std::shared_ptr<const chat::RenderVariables> render_variables() const override { return inner_.render_variables(); }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return inner_.gen_task_context(); }
    std::optional<protocol::RuntimeEnvironmentListResponse> runtime_environment_list() const override {
        return inner_.runtime_environment_list();
    }
    std::optional<chat::RequestFlags> request_flags() const override { return inner_.request_flags(); }
    bool request_switch() const override { return inner_.request_switch(); }
    boost::asio::awaitable<bool> previous_turn_user_canceled() override { return inner_.previous_turn_user_canceled(); }

private:
    // Built from value-initialised TestAgentValues, so a derived fake needs no constructor
    // arguments. It is private: a fake changes an answer by overriding the member, and reaches the
    // agent only through the members of this base.
    handler::TestAgent inner_{handler::TestAgentValues{}};
};

}  // namespace corvo::testing
