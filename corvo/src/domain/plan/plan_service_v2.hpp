#pragma once
// The service of the client-rendered plan loop: `execute_plan` runs one turn through a guideline
// pass and, when the model service answers 3005 naming another model, runs it once more on that
// model.

#include "domain/records/model/custom_model.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/plan/plan_context.hpp"
#include "domain/plan/retry_model_info.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::plan {

// Retry parameters of a guideline pass; absent on a first pass.
struct RetryParams {
    bool save_user_prompt = true;
    bool operator==(const RetryParams&) const = default;
};

// The turn's plan event channel and the run; the guideline pass uses them, the service only
// hands them on.
class PlanEventChannel {
public:
    virtual ~PlanEventChannel() = default;
    // One task message of the run, in the order the loop produces them; the task's relay hands
    // each to the task's message store. Dropped by a channel nobody relays.
    virtual boost::asio::awaitable<void> send_message(chat::MessageInfo message) {
        (void)message;
        co_return;
    }
};
using PlanEventSender = std::shared_ptr<PlanEventChannel>;
class PlanRun {
public:
    virtual ~PlanRun() = default;
};
using RunHandle = std::shared_ptr<PlanRun>;

using PlanResult = std::expected<void, task::TaskExecError>;

// One guideline pass of a client-rendered turn (`execute_all_guidelines`): prompt, model stream
// and tool calls with the model of the given plan context and chat context. A failure of the
// remote model service arrives as `LLMRemoteError` with the service's code, message and extra.
class GuidelinePass {
public:
    virtual ~GuidelinePass() = default;
    virtual boost::asio::awaitable<PlanResult> execute_all_guidelines(PlanContext plan_context,
                                                                      chat::SharedChatContextEntity chat_context,
                                                                      PlanEventSender event_sender,
                                                                      RunHandle run_handle,
                                                                      std::optional<RetryParams> retry_params) = 0;
};

// Until the client-rendered loop is built: every pass fails with a system error.
class UnavailableGuidelinePass final : public GuidelinePass {
public:
    boost::asio::awaitable<PlanResult> execute_all_guidelines(PlanContext, chat::SharedChatContextEntity,
                                                              PlanEventSender, RunHandle,
                                                              std::optional<RetryParams>) override;
};

inline constexpr std::int32_t plan_retry_trigger_code = 3005;
inline constexpr std::int32_t plan_retry_failure_code = 992;

class PlanServiceV2 {
public:
    virtual ~PlanServiceV2() = default;
    virtual boost::asio::awaitable<PlanResult> execute_plan(PlanContext plan_context,
                                                            chat::SharedChatContextEntity chat_context,
                                                            PlanEventSender event_sender, RunHandle run_handle) = 0;
};

class PlanServiceV2Impl final : public PlanServiceV2 {
public:
    // `models` is the model catalogue start-up made, outside tests.
    PlanServiceV2Impl(model::SharedModelManager* models, std::shared_ptr<GuidelinePass> guidelines);

    boost::asio::awaitable<PlanResult> execute_plan(PlanContext plan_context,
                                                    chat::SharedChatContextEntity chat_context,
                                                    PlanEventSender event_sender, RunHandle run_handle) override;

private:
    model::SharedModelManager* models_;
    std::shared_ptr<GuidelinePass> guidelines_;
};

// The model a remote error's extra names: a JSON object with a text `config_name` (other members
// ignored) or a one-element array holding it. An absent extra reads as the empty text.
std::expected<RetryModelInfo, std::string> parse_retry_model_info(const std::optional<std::string>& extra);

// The configuration named `config_name`, looked up for the chat function of the current model
// (else of the turn's agent type), carrying the current model's `persist_meta`; nothing when the
// model manager has no such configuration.
boost::asio::awaitable<std::optional<model::CustomModel>> override_model_info(model::SharedModelManager& models,
                                                                              PlanContext plan_context,
                                                                              std::string config_name);

}  // namespace corvo::plan
