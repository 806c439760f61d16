#include "handler/git.hpp"

#include "corvo/base/log.hpp"
#include "domain/git/git_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

namespace corvo::handler {

namespace {

struct GitGenerateCommitMessageReq {
    std::string diff;
    std::string language;
    std::string message_id;
    std::string model_name;
    std::optional<std::string> rules_content;
};
CORVO_JSON_RECORD(GitGenerateCommitMessageReq, (), (diff, language, message_id, model_name, rules_content))

// The payload of the handler's "chat" and "done" events.
struct LLMRawChatRespData {
    std::string role = "assistant";
    std::string status;
    bj::value content;
};
CORVO_JSON_RECORD(LLMRawChatRespData, (), (role, status, content))

bj::value text_so_far(const std::string& text, const std::optional<std::string>& reasoning) {
    return bj::object{{"response", text}, {"reasoning_content", reasoning ? bj::value(*reasoning) : bj::value(nullptr)}};
}

StreamEvent chat_event(std::string event, std::string status, bj::value content) {
    LLMRawChatRespData data{"assistant", std::move(status), std::move(content)};
    return StreamEvent{std::move(event), json::encode(data)};
}

// The JSON form of the three queue events the IDE is shown while the request waits for the model.
std::optional<bj::value> queue_form(const adapter::LLMStreamEvent& event) {
    if (const auto* e = std::get_if<adapter::RequestWaitInQueueEvent>(&event)) return json::encode(*e);
    if (const auto* e = std::get_if<adapter::QueueBeginEvent>(&event)) return json::encode(*e);
    if (const auto* e = std::get_if<adapter::QueueEndEvent>(&event)) return json::encode(*e);
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> git_router(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context) {
    const auto* diff = request.data.is_object() ? request.data.get_object().if_contains("diff") : nullptr;
    CORVO_LOG_INFO("[GitHandler] start git handler method: {}, diff_bytes: {}", request.method,
                   diff && diff->is_string() ? diff->get_string().size() : 0);
    if (request.method != "generate_commit_message") {
        (void)co_await base->send_unknown_method("corvo::handler::git::GitHandler", std::move(request.method));
        co_return;
    }
    auto args = validate_dto<GitGenerateCommitMessageReq>(request.data);
    if (!args) {
        (void)co_await base->send_error(std::move(args.error()));
        co_return;
    }
    auto service = base->service<git::GitService>();
    auto started = co_await service->generate_commit_message(*context, std::move(args->diff), std::move(args->language),
                                                             std::move(args->message_id), std::move(args->model_name),
                                                             std::move(args->rules_content));
    if (!started) {
        auto status = git_error_to_status(std::move(started.error()));
        (void)co_await base->send_error(std::move(status));
        co_return;
    }
    auto receiver = std::move(*started);
    std::string text;
    std::optional<std::string> reasoning;
    for (;;) {
        auto item = co_await receiver.recv();
        if (!item) break;
        if (auto* failure = std::get_if<git::GitError>(&*item)) {
            auto status = git_error_to_status(std::move(*failure));
            (void)co_await base->send_error(std::move(status));
            co_return;
        }
        auto& event = std::get<adapter::LLMStreamEvent>(*item);
        if (auto* output = std::get_if<adapter::OutputEvent>(&event)) {
            text += output->response;
            if (output->reasoning_content) reasoning = reasoning.value_or("") + *output->reasoning_content;
            auto reply = chat_event("chat", "in_progress", text_so_far(text, reasoning));
            (void)co_await base->send_stream_event(std::move(reply));
        } else if (auto queued = queue_form(event)) {
            auto reply = chat_event("chat", "queuing", std::move(*queued));
            (void)co_await base->send_stream_event(std::move(reply));
        } else if (auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            auto status = new_status(error->code, std::move(error->message));
            (void)co_await base->send_error(std::move(status));
            co_return;
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            auto reply = chat_event("done", "completed", text_so_far(text, reasoning));
            (void)co_await base->send_stream_event(std::move(reply));
            co_return;
        }
    }
    // The producer ended without a final event: the request still gets one final reply.
    CORVO_LOG_ERROR("[GitHandler] commit message stream ended before it was done");
    auto status = new_status(2000000, "commit message stream ended before it was done");
    (void)co_await base->send_error(std::move(status));
}

}  // namespace corvo::handler
