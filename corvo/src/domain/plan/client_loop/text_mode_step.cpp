/*
 * Reads model-written JSON into a typed value, asking a model to rewrite it when the local repair
 * is not enough. read_model_json tries the local step first, and only a complete reply goes on to
 * a single repair request, whose streamed answer is collected under a time limit and decoded.
 * TextModeToolCallStep runs this on a text reply and reduces the decoded response to one call.
 * Failures come back as TaskExecError values, with kinds that separate a partial text from a
 * complete one.
 */
#include "domain/plan/client_loop/text_mode_step.hpp"

#include "domain/plan/client_loop/tool_messages.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include <boost/json/object.hpp>

namespace corvo::plan {

namespace bj = boost::json;
namespace asio = boost::asio;
using task::TaskExecError;

// Category 3, the fallback of request_category_of_agent_type, has no request type, so the repair
// request then goes out with that field unset.
std::optional<adapter::RawChatRequestType> request_type_of(std::uint8_t category) {
    switch (category) {
        case 0: return adapter::RawChatRequestType::web_app_builder_v2;
        case 1: return adapter::RawChatRequestType::vond_builder;
        case 2: return adapter::RawChatRequestType::vond_coder;
        default: return std::nullopt;
    }
}

template <class T>
asio::awaitable<std::expected<T, TaskExecError>> read_model_json(ModelRepairScope scope, std::string text,
                                                                 bool is_finish) {
    auto local = read_model_json_locally<T>(text);
    if (local) co_return std::move(*local);
    if (!is_finish) co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONError, local.error().text));
    // A scope without a model service ends here too, with the same error as a text that opens no
    // object or array.
    if (!model_repair_allowed(text) || !scope.models)
        co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONShouldFixError, text_excerpt(text)));
    CORVO_LOG_INFO("repair json failed, try to use model to repair");
    bj::object vars;
    // Copied rather than moved, because the original text is still needed for the log line and the
    // excerpt if the model's answer does not decode.
    vars["invalid_json"] = text;
    auto prompt = util::render_prompt_template(util::get_string("prompt_template_plan_fix_json_prompt"), bj::value(std::move(vars)));
    if (!prompt) co_return std::unexpected(TaskExecError::system(prompt.error().message));
    LLMRawChatMessage message;
    message.role = "user";
    message.content.push_back(text_part(std::move(*prompt)));
    model::LlmRawChatArgs args;
    args.messages.push_back(std::move(message));
    args.user_message_id = scope.user_message_id;
    args.function = request_scene_of_agent_type(scope.agent_type);
    args.usage = model::LLMCallFrom::plan_fix_json;
    args.request_type = request_type_of(request_category_of_agent_type(scope.agent_type));
    args.agent_type = scope.agent_type;
    args.token = scope.token;
    auto calling = scope.models->llm_raw_chat(scope.context, scope.model, std::move(args));
    auto opened = co_await std::move(calling);
    if (!opened) co_return std::unexpected(TaskExecError::model(std::move(opened.error())));
    adapter::LLMEventStream stream = std::move(*opened);
    // Reading is a coroutine of its own so that one time limit can cover the whole loop instead of
    // each event. It takes the stream by value and so owns it while it runs.
    auto collect = [](adapter::LLMEventStream s) -> asio::awaitable<std::string> {
        std::string answer;
        // Ends on an exhausted stream, a failed item, or a done or error event. Each way returns
        // the text gathered so far, and the decoding below decides whether it is usable.
        while (auto item = co_await s->next()) {
            if (!*item) break;
            if (auto* o = std::get_if<adapter::OutputEvent>(&**item)) answer += o->response;
            if (std::holds_alternative<adapter::DoneEvent>(**item) || std::holds_alternative<adapter::ErrorEvent>(**item))
                break;
        }
        co_return answer;
    };
    auto collecting = collect(std::move(stream));
    // The limit covers the reading only; the stream was already opened above, outside it.
    auto waited = co_await base::within(scope.timeout, std::move(collecting));
    if (!waited) co_return std::unexpected(TaskExecError::system("deadline has elapsed"));
    // The answer is decoded directly, without the local repair and without a second request.
    auto decoded = json::from_text<T>(*waited);
    if (decoded) {
        CORVO_LOG_INFO("repair json success by model");
        co_return std::move(*decoded);
    }
    CORVO_LOG_INFO("repair json failed by model, before: {}, after: {}", text, *waited);
    co_return std::unexpected(TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONShouldFixError, text_excerpt(text)));
}

// Each type listed here also needs its instantiation of read_model_json_locally in
// reply_parsing.cpp, or the program does not link.
template asio::awaitable<std::expected<PlanItemLLMResponse, TaskExecError>> read_model_json<PlanItemLLMResponse>(
    ModelRepairScope, std::string, bool);
template asio::awaitable<std::expected<bj::value, TaskExecError>> read_model_json<bj::value>(ModelRepairScope,
                                                                                           std::string, bool);

asio::awaitable<std::expected<agent_v3::llm_provider::TextModeCall, TaskExecError>> TextModeToolCallStep::run(
    std::string text, bool report_invalid_json) {
    // The scope is copied into the call, so the step keeps its own and can run again. The report
    // flag serves as is_finish: when it is off, no model request is made.
    auto reading = read_model_json<PlanItemLLMResponse>(scope_, std::move(text), report_invalid_json);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    agent_v3::llm_provider::TextModeCall call;
    call.answer = std::move(read->assistant);
    std::vector<ParsedToolcall> calls = response_calls(std::move(*read));
    // Only the first call is passed on and later ones are dropped. A reply without calls is still
    // a success, with just the answer set.
    if (!calls.empty()) {
        ParsedToolcall& first = calls.front();
        // A missing thought decodes to an empty string, so both cases leave the reasoning unset.
        if (!first.thought.empty()) call.reasoning = std::move(first.thought);
        call.name = std::move(first.name);
        call.arguments = std::move(first.params);
    }
    co_return call;
}

}  // namespace corvo::plan
