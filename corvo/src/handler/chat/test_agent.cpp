/*
 * Implements the chat context interface with inert answers, so that agent code can run without a
 * real turn behind it. Event and update calls finish without doing anything, and most queries give
 * an empty, false or default value. The context, session id, cancellation token, model, provider
 * and task context come from `values_`, which is how a caller shapes the agent. Forks and new
 * turns are fresh agents built from a copy of those same values.
 */
#include "handler/chat/test_agent.hpp"

namespace corvo::handler {

using boost::asio::awaitable;

namespace {
// One constant serves `agent_type`, `agent_type_chain` and `test_agent_provider`, so the type they
// report stays the same.
constexpr agent_v3::AgentType test_agent_type = agent_v3::AgentType::custom;
}

std::type_index TestAgent::type_id() const { return typeid(TestAgent); }

// The `co_return` makes the body a coroutine; without it the function would have to return an
// awaitable it does not have. The argument is dropped, and the same holds for the other empty
// event calls.
awaitable<void> TestAgent::start_initial_notification(bool) { co_return; }
awaitable<void> TestAgent::send_text_message(chat::GeneralChatStreamingData) { co_return; }
awaitable<void> TestAgent::send_plan_item(chat::ChatPlanItemEventPayload, chat::TypedMessageContent) { co_return; }
awaitable<void> TestAgent::send_plan_item_from(std::string, chat::ContentSource) { co_return; }

const chat_turn::ChatTurnEntity& TestAgent::chat_turn() const {
    // The function returns a reference, so the object must outlive the call. This one is shared by
    // all test agents and is const, so one test cannot change it for another.
    static const chat_turn::ChatTurnEntity turn;
    return turn;
}

// Finishing records no state: the agent answers the same after `finish`, `pause` or `cancel` as
// before. `cancel` does not trigger the token from `values_` either.
awaitable<void> TestAgent::finish(chat::TurnOutcome) { co_return; }
awaitable<void> TestAgent::pause() { co_return; }
awaitable<void> TestAgent::queuing(chat::RequestWaitInQueueEvent) { co_return; }
awaitable<void> TestAgent::cancel(std::string) { co_return; }
awaitable<void> TestAgent::fee_usage(chat::FeeUsageEvent) { co_return; }
awaitable<void> TestAgent::token_usage(chat_turn::TokenUsageEvent) { co_return; }
awaitable<void> TestAgent::update_token_usage_from_framework(chat::TokenUsage) { co_return; }
awaitable<void> TestAgent::send_agent_call_event(chat::AgentCall) { co_return; }

// The reference points into this agent's own values and is valid only while the agent lives.
const chat::AgentContext& TestAgent::agent_context() const { return values_.context; }

const std::vector<chat::ContentPart>& TestAgent::original_request() const {
    // Static for the same reason as the turn above: a local vector would leave the caller with a
    // dangling reference.
    static const std::vector<chat::ContentPart> request;
    return request;
}

std::string TestAgent::reply_to_message_id() const { return {}; }
std::string TestAgent::response_message_id() const { return {}; }
// An unset session id reads as an empty string, so callers cannot tell the two apart.
std::string TestAgent::session_id() const { return values_.session_id.value_or(""); }
// Hands out the token from the values, not a narrower one derived from it.
base::CancellationToken TestAgent::child_cancellation_token() const { return values_.cancellation_token; }
chat::SharedCustomModel TestAgent::get_model_info() const { return values_.model_info; }
chat::SharedCustomModel TestAgent::current_model_info() const { return values_.model_info; }
// The new model is discarded, so `get_model_info` and `current_model_info` both keep returning the
// model from the values.
void TestAgent::override_model_info(chat::SharedCustomModel) {}
bool TestAgent::is_model_decoupling_enabled() const { return false; }
awaitable<void> TestAgent::wait_for_model_config() { co_return; }

awaitable<std::shared_ptr<const chat_turn::ChatTurnContext>> TestAgent::chat_turn_context() {
    // A new default context is made on each call, so the pointer is not null but two calls do not
    // share an object.
    co_return std::make_shared<const chat_turn::ChatTurnContext>();
}

awaitable<void> TestAgent::append_references(std::vector<context::ContextResolverReference>) { co_return; }
awaitable<void> TestAgent::save_fee_usage(chat::FeeUsageEvent) { co_return; }
std::optional<bool> TestAgent::related_to_workspace() const { return std::nullopt; }
std::optional<chat::ShallowMementoType> TestAgent::smt() const { return std::nullopt; }
std::optional<chat_turn::CoreMemoryType> TestAgent::cmt() const { return std::nullopt; }
std::optional<bool> TestAgent::refresh_project_memento() const { return std::nullopt; }
std::optional<agent::AgentDefinition> TestAgent::agent_definition() const { return std::nullopt; }
awaitable<std::optional<std::string>> TestAgent::custom_agent_prompt() { co_return std::nullopt; }
agent_v3::AgentType TestAgent::agent_type() const { return test_agent_type; }
bool TestAgent::agent_process_support() const { return false; }
std::shared_ptr<agent::AgentProvider> TestAgent::agent_provider() const { return values_.agent_provider; }
bool TestAgent::is_local_task_strategy() const { return true; }
std::string TestAgent::agent_name() const { return "TestAgent"; }

// Both arguments are ignored: the fork reports the provider and model of this agent, not those
// passed in. It is a separate object, though the pointers inside the copied values still lead to
// the same targets.
chat::SharedChatContextEntity TestAgent::fork_for_sub_agent(std::shared_ptr<agent::AgentProvider>,
                                                            chat::SharedCustomModel) const {
    return std::make_shared<TestAgent>(values_);
}

// The requested model is ignored here too, so a test cannot observe a model change through the
// fork.
chat::SharedChatContextEntity TestAgent::fork_with_model_info(chat::SharedCustomModel) const {
    return std::make_shared<TestAgent>(values_);
}

// The chain has one entry even for a fork, because forks do not record where they came from.
std::vector<agent_v3::AgentType> TestAgent::agent_type_chain() const { return {test_agent_type}; }
// The same provider as `agent_provider`, so parent and own provider cannot be told apart here.
std::shared_ptr<agent::AgentProvider> TestAgent::parent_agent_provider() const { return values_.agent_provider; }
awaitable<void> TestAgent::update_content_message(chat::TypedMessageContent) { co_return; }
awaitable<void> TestAgent::flush_content_message() { co_return; }

awaitable<std::expected<chat::SharedChatContextEntity, chat::ChatServiceError>> TestAgent::new_turn_in_stream(
    chat::NewTurnInStreamArgs) {
    // Succeeds whatever the arguments are, so the error side of the result is not exercised by
    // this agent.
    co_return std::make_shared<TestAgent>(values_);
}

awaitable<void> TestAgent::send_session_title(chat::SessionTitleEventPayload) { co_return; }
awaitable<std::optional<chat::TurnContentMessage>> TestAgent::get_turn_content_message() { co_return std::nullopt; }
awaitable<void> TestAgent::wait_snapshot_handle() { co_return; }
awaitable<void> TestAgent::wait_ckg_retrieve() { co_return; }

awaitable<std::optional<chat::MessagePlanItem>> TestAgent::update_content_message_if_need_upsert_finish(std::string) {
    co_return std::nullopt;
}

awaitable<void> TestAgent::snapshot_chat_turn_finish() { co_return; }
awaitable<void> TestAgent::notify_usage(chat::NotifyUsageEvent) { co_return; }
awaitable<void> TestAgent::content_filter_warning(chat::LLMContentFilterWarningEvent) { co_return; }
awaitable<void> TestAgent::upsert_turn_notification(chat::NotificationPayload) { co_return; }

awaitable<void> TestAgent::update_snapshot_info(std::string,
                                                std::vector<framework::tool::FileToolcallDataChange>) {
    co_return;
}

awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
TestAgent::get_message_ai_edit_file_diff_list(snapshot::AiEditFileDiffListRequest) {
    // An empty list is a success: callers see no file changes, not a failed lookup.
    co_return std::vector<snapshot::AiEditFileDiff>{};
}

awaitable<std::expected<std::vector<chat::ChatMessageRecord>, std::string>>
TestAgent::get_all_user_messages_without_content_by_session_id(std::string) {
    // Likewise a success with no messages, whichever session id is asked for.
    co_return std::vector<chat::ChatMessageRecord>{};
}

std::shared_ptr<const chat_turn::Context> TestAgent::render_context() const {
    // A default object instead of a null pointer, so callers may dereference it;
    // `render_variables` does the same.
    return std::make_shared<const chat_turn::Context>();
}

std::shared_ptr<const chat::RenderVariables> TestAgent::render_variables() const {
    return std::make_shared<const chat::RenderVariables>();
}

// Returned just as the values hold it, without a default being made.
std::shared_ptr<agent_v3::GenTaskContext> TestAgent::gen_task_context() const { return values_.gen_task_context; }
std::optional<protocol::RuntimeEnvironmentListResponse> TestAgent::runtime_environment_list() const {
    return std::nullopt;
}
std::optional<chat::RequestFlags> TestAgent::request_flags() const { return std::nullopt; }
bool TestAgent::request_switch() const { return false; }
awaitable<bool> TestAgent::previous_turn_user_canceled() { co_return false; }

std::shared_ptr<agent::AgentProvider> test_agent_provider() {
    agent::Agent record;
    record.type = test_agent_type;
    // The same text as `agent_name` returns. It is written in both places, so a change to one
    // needs the other.
    record.name = "TestAgent";
    // The provider is returned to the caller and not attached to an agent; to have a test agent
    // report it, it must be placed in that agent's values.
    return agent::provider_of_record(std::move(record), nullptr);
}

}  // namespace corvo::handler
