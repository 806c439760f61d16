#pragma once
// What suspends an agent run for the user (Interrupt, with its reason) and the user's answer
// (UserAction). Both are stored in checkpoints and travel as graph values, so their JSON forms are
// part of the stored state.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_tagged.hpp"
#include "framework/message.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::framework::core {

// ---- the answer ----

enum class UserActionDecision { Approve, Reject };
BOOST_DESCRIBE_ENUM(UserActionDecision, Approve, Reject)

enum class UserActionSource { UserDecision, SystemInterrupt };
BOOST_DESCRIBE_ENUM(UserActionSource, UserDecision, SystemInterrupt)

namespace user_action_payload {
// The tool parameters as the user modified them.
struct ToolModifyParams {
    boost::json::value params;
    CORVO_TAG(ToolModifyParams)
};
CORVO_JSON_RECORD(ToolModifyParams, (), (params))
using Variant = std::variant<ToolModifyParams>;
}  // namespace user_action_payload

using user_action_payload::ToolModifyParams;

struct UserActionPayload : user_action_payload::Variant {
    using variant_type = user_action_payload::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(UserActionPayload);
};

inline constexpr std::string_view interrupted_by_new_query = "Interrupted by new query";

struct UserAction {
    UserActionDecision decision = UserActionDecision::Reject;
    std::optional<std::string> message;
    std::optional<UserActionPayload> payload;
    UserActionSource source = UserActionSource::UserDecision;
    std::optional<bool> by_config_change;

    bool operator==(const UserAction&) const = default;

    // The answer that ends a wait when a new user query reaches the task.
    static UserAction new_query_interrupt() {
        return {UserActionDecision::Reject, std::string(interrupted_by_new_query), std::nullopt,
                UserActionSource::SystemInterrupt, std::nullopt};
    }
};
CORVO_JSON_RECORD(UserAction, (), (decision, message, payload, source, by_config_change))
inline constexpr std::string_view user_action_defaulted[] = {"source"};
constexpr json::RecordOptions corvo_json_options(const UserAction*) {
    return {.null_for_absent = true, .defaulted = user_action_defaulted};
}

// ---- the reason ----

// The questions an agent put to the user.
struct Question {
    std::string task_id;
    std::string agent_id;
    std::optional<ToolCall> tool_call;  // the call that asks, or none
    std::optional<std::string> message;
    std::optional<boost::json::value> payload;
    bool operator==(const Question&) const = default;
};
CORVO_JSON_RECORD(Question, (), (task_id, agent_id, tool_call, message, payload))
constexpr json::RecordOptions corvo_json_options(const Question*) { return {.null_for_absent = true}; }

// The values reported with a model retry's monitoring event.
struct PlanRetryDrelmEventParams {
    std::string agent_type;
    std::string retry_reason;
    bool operator==(const PlanRetryDrelmEventParams&) const = default;
};
CORVO_JSON_RECORD(PlanRetryDrelmEventParams, (), (agent_type, retry_reason))

namespace interrupt_reason {
struct AskUser {
    Question value;
    CORVO_TAG(AskUser)
};
struct FinishWork {
    CORVO_TAG(FinishWork)
};
struct ToolConfirm {
    std::string id;
    std::string message_id;
    std::string task_id;
    std::string agent_id;
    ToolCall tool_call;
    CORVO_TAG(ToolConfirm)
};
CORVO_JSON_RECORD(ToolConfirm, (), (id, message_id, task_id, agent_id, tool_call))
struct RetryWithFallbackModel {
    std::string config_name;
    std::string agent_id;
    bool is_sub_agent = false;
    std::string task_id;
    PlanRetryDrelmEventParams drelm_params;
    CORVO_TAG(RetryWithFallbackModel)
};
CORVO_JSON_RECORD(RetryWithFallbackModel, (), (config_name, agent_id, is_sub_agent, task_id, drelm_params))
struct RetryWithResumeModel {
    std::string agent_id;
    std::string task_id;
    CORVO_TAG(RetryWithResumeModel)
};
CORVO_JSON_RECORD(RetryWithResumeModel, (), (agent_id, task_id))
struct RetryManualConfirm {
    boost::json::value value;
    CORVO_TAG(RetryManualConfirm)
};
using Variant = std::variant<AskUser, FinishWork, ToolConfirm, RetryWithFallbackModel, RetryWithResumeModel,
                             RetryManualConfirm>;
}  // namespace interrupt_reason

// Why a run stops for now.
struct InterruptReason : interrupt_reason::Variant {
    using variant_type = interrupt_reason::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(InterruptReason);
};

// ---- the interrupt ----

struct Interrupt {
    std::string task_id;
    std::optional<std::string> caused_task_id;
    InterruptReason reason = interrupt_reason::FinishWork{};
    std::vector<ToolCall> trigger_tool_calls;
    std::optional<UserAction> answer;  // empty while the user has not answered

    bool operator==(const Interrupt&) const = default;
};
CORVO_JSON_RECORD(Interrupt, (), (task_id, caused_task_id, reason, trigger_tool_calls, answer))
constexpr json::RecordOptions corvo_json_options(const Interrupt*) { return {.null_for_absent = true}; }

}  // namespace corvo::framework::core

CORVO_JSON_RECORD_EXTERN(corvo::framework::core::user_action_payload::ToolModifyParams);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::UserAction);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::Question);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::PlanRetryDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::interrupt_reason::ToolConfirm);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::interrupt_reason::RetryWithFallbackModel);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::interrupt_reason::RetryWithResumeModel);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::Interrupt);
