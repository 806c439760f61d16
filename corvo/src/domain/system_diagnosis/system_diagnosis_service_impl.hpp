#pragma once
// The diagnosis through one model call: the facts rendered into the "system_diagnosis" prompt,
// the IDE's commands offered as tools, the model's answer forwarded as diagnosis events.

#include "domain/model/model_manager.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/system_diagnosis/system_diagnosis_service.hpp"

#include "corvo/base/task_set.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace corvo::system_diagnosis {

inline constexpr std::size_t diagnosis_queue_capacity = 32;
inline constexpr std::chrono::seconds diagnosis_event_wait{60};
inline constexpr std::int32_t stream_read_error_code = 992;
inline constexpr std::int32_t stream_timeout_code = 993;

// The template's variables, in their order; the error text of the record that cannot be written.
std::expected<boost::json::object, std::string> diagnosis_variables(const SystemDiagnosisReq& request);
// One "function" tool per command; parameters as compact JSON text.
std::vector<adapter::LLMRawChatTool> diagnosis_tools(const std::vector<CommandSchema>& commands);

// Reads the model's events into the queue until the answer ends, breaks off, or nobody reads any
// more (the stream is then dropped). Each event is awaited at most `event_wait`.
boost::asio::awaitable<void> forward_diagnosis(adapter::LLMEventStream stream, DiagnosisQueue::Sender out,
                                               std::string trace_id,
                                               std::chrono::steady_clock::duration event_wait = diagnosis_event_wait);

// Refreshes the model information of one function (the model manager's sync).
using ModelInfoRefresh = std::function<boost::asio::awaitable<void>(chat::AgentContext, model::RawChatFunction)>;

class SystemDiagnosisServiceImpl final : public SystemDiagnosisService {
public:
    SystemDiagnosisServiceImpl(std::shared_ptr<model::ModelService> models, model::SharedModelManager* manager,
                               ModelInfoRefresh refresh = {});
    boost::asio::awaitable<std::expected<DiagnosisQueue::Receiver, SystemDiagnosisError>> generate_system_diagnosis(
        chat::AgentContext context, SystemDiagnosisReq request) override;

private:
    boost::asio::awaitable<model::CustomModel> diagnosis_model(chat::AgentContext context);

    std::shared_ptr<model::ModelService> models_;
    model::SharedModelManager* manager_;
    ModelInfoRefresh refresh_;
    base::TaskSet forwarders_{"[SystemDiagnosis]"};
};

}  // namespace corvo::system_diagnosis
