#include "domain/records/task/llm_task_error.hpp"

#include <boost/json/serialize.hpp>

#include <variant>

namespace corvo::task {

TaskExecError task_error_from_llm_error(framework::core::LLMError error) {
    namespace le = framework::core::llm_error;
    using Kind = TaskExecError::Kind;
    auto& v = static_cast<le::Variant&>(error);
    if (auto* raw = std::get_if<le::LLMRawChatError>(&v)) {
        if (raw->code == 4026 || raw->code == 4000010)
            return TaskExecError::of(Kind::PromptTokenExceedLimit, std::move(raw->message));
        std::optional<std::string> data;
        if (raw->data) data = boost::json::serialize(*raw->data);
        return TaskExecError::remote(raw->code, std::move(raw->message), std::move(data));
    }
    if (auto* repair = std::get_if<le::RepairJSONError>(&v))
        return TaskExecError::of(repair->should_fix ? Kind::LLMInvalidJSONShouldFixError : Kind::LLMInvalidJSONError,
                                 std::move(repair->message));
    if (auto* blocked = std::get_if<le::ContentSecurityBlocked>(&v))
        return TaskExecError::content_blocked(std::move(blocked->rule_name), std::move(blocked->message));
    return TaskExecError::system(error.text());
}

}  // namespace corvo::task
