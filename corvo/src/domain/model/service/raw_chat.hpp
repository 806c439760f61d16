#pragma once
// The model call step: one prepared conversation sent to the model gateway, the reply stream
// returned wrapped in the monitored model stream. It never retries and never picks another model.

#include "domain/records/adapter/llm_adapter.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_call_error.hpp"
#include "domain/model/service/llm_call_from.hpp"
#include "domain/model/service/llm_stream.hpp"
#include "domain/model/service/model_call_helpers.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::model {

// The domain label of the streams of this step.
inline constexpr std::string_view raw_chat_stream_domain = "llm_raw_chat";

struct RawChatCall {
    std::vector<RawChatMessage> messages;
    std::optional<std::vector<adapter::LLMRawChatTool>> tools;
    std::optional<std::string> session_id;  // the user message the call belongs to
    std::optional<std::string> user_input;
    std::optional<std::string> chat_process_version;
    std::optional<std::string> extra_info;  // the raw prompt meta as JSON text
    std::optional<boost::json::value> tool_choice;
    std::optional<adapter::RawChatRequestType> request_type;
    std::optional<agent_v3::AgentType> agent_type;
    RawChatFunction function = RawChatFunction::unknown;
    LLMCallFrom usage = LLMCallFrom::chat;
    std::optional<base::CancellationToken> token;
};

// Where the error-report settings come from; an absent section reads as the defaults.
class ErrorReportSettingsSource {
public:
    virtual ~ErrorReportSettingsSource() = default;
    virtual boost::asio::awaitable<std::expected<ErrorLogReportSettings, std::string>> read(
        chat::AgentContext context) = 0;
};
// The section "errorLogReport" of the process-wide dynamic configuration.
std::shared_ptr<ErrorReportSettingsSource> dynamic_error_report_settings();

// The gateway request of the call, from messages already adapted to the model.
adapter::LLMRawChatRequest build_raw_chat_request(const chat::AgentContext& context, const CustomModel& model,
                                                  RawChatCall& call, std::vector<RawChatMessage> messages);

boost::asio::awaitable<std::expected<adapter::LLMEventStream, ModelCallError>> run_raw_chat(
    adapter::LLMAdapter& adapter, ErrorReportSettingsSource& settings, chat::AgentContext context,
    CustomModel model, RawChatCall call);

}  // namespace corvo::model
