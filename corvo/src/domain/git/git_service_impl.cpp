/*
 * Generates a commit message with one raw model call. The service picks a template by model name,
 * renders it with the diff, language and rules, and sends the result as a single user message.
 * Failures up to that point are returned directly. Once the model stream is open, a task held by
 * the service moves its events into a bounded queue whose receiver goes to the caller, and later
 * failures arrive there as the last item.
 */
#include "domain/git/git_service_impl.hpp"

#include "domain/model/default_model.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "infrastructure/http/http_error.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::git {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

model::ModelCallError stream_failure(http::HTTPRequestError error) {
    model::ModelCallError out;
    out.kind = model::ModelCallError::Kind::remote_error;
    // The text has to be taken before the error is moved into `remote` on the next line.
    out.remote_text = http::display_text(error);
    out.remote = std::move(error);
    return out;
}

}  // namespace

std::string_view commit_message_template_key(std::string_view model_name) {
    if (model_name == "tarnel_m8") return "git_tarnel_m8_generate_commit_message";
    if (model_name == "deepseek-V3") return "git_deepseek_v3_generate_commit_message";
    if (model_name == "qwen2.5") return "git_qwen32_generate_commit_message";
    return "git_generate_commit_message";
}

bj::object commit_message_variables(std::string diff, std::string language,
                                    const std::optional<std::string>& rules_content) {
    bj::object v;
    v["diff"] = std::move(diff);
    v["language"] = std::move(language);
    v["rules_content"] = rules_content.value_or("");
    // Rules of only white space, such as " \n", still go into "rules_content" unchanged, but this
    // flag is false, so a template can leave its rules section out.
    v["has_rules_content"] = rules_content && !model::trim_white_space(*rules_content).empty();
    return v;
}

model::RawChatMessage user_message_from_text(std::string text) {
    model::RawChatMessage m;
    m.role = "user";
    m.content.push_back(
        history_v2::LLMRawMultiContent{history_v2::LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    return m;
}

asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> forward_commit_message(adapter::LLMEventStream stream, GitStreamQueue::Sender out, Sleep sleep,
                                             std::chrono::steady_clock::duration item_wait) {
    for (;;) {
        // Waits for whichever finishes first and cancels the other: index 0 is the stream's item,
        // index 1 the clock. A new sleep starts for each item, so the limit bounds the silence
        // between events, not the whole generation: with 25 s, events 20 s apart can go on
        // indefinitely.
        auto next = co_await (stream->next() || sleep(item_wait));
        if (next.index() == 1) {
            GitStreamItem timed_out = GitError::llm_remote(stream_timeout_code, "stream timeout");
            co_await out.send(std::move(timed_out));
            co_return;
        }
        auto item = std::move(std::get<0>(next));
        // An empty optional is the normal end of the stream. Returning destroys `out`, and that is
        // how the reader learns of the end, with no closing item sent.
        if (!item) co_return;
        // The item holds either an event or a request error; the error is forwarded once and ends
        // the loop.
        if (!*item) {
            GitStreamItem failed = GitError::of_model(stream_failure(std::move(item->error())));
            co_await out.send(std::move(failed));
            co_return;
        }
        GitStreamItem event = std::move(**item);
        const bool read = co_await out.send(std::move(event));
        // Nobody reads the answer any more: the model stream is dropped here.
        if (!read) co_return;
    }
}

GitServiceImpl::GitServiceImpl(std::shared_ptr<model::ModelService> models, TemplateSource templates, Sleep sleep)
    : models_(std::move(models)),
      templates_(templates ? std::move(templates) : TemplateSource(&util::named_prompt_template)),
      sleep_(std::move(sleep)) {}

asio::awaitable<std::expected<GitStreamQueue::Receiver, GitError>> GitServiceImpl::generate_commit_message(
    chat::AgentContext context, std::string diff, std::string language, std::string message_id,
    std::string model_name, std::optional<std::string> rules_content) {
    // The text is held by reference, so a template source must return a string that outlives this
    // use. The key is taken here, while `model_name` still holds its value.
    const std::string& text = templates_(commit_message_template_key(model_name));
    auto variables = commit_message_variables(std::move(diff), std::move(language), rules_content);
    auto prompt = util::render_prompt_template(text, bj::value(std::move(variables)));
    if (!prompt) {
        CORVO_LOG_ERROR("[Git] generate commit message result prompt failed: {}", prompt.error().message);
        co_return std::unexpected(GitError::system(std::move(prompt.error().message)));
    }

    model::CustomModel model = model::default_model_info();
    // Copied first, because the next line moves `model_name` away.
    model.config_name = model_name;
    model.model_name = std::move(model_name);
    model::LlmRawChatArgs args;
    args.messages.push_back(user_message_from_text(std::move(*prompt)));
    args.user_message_id = std::move(message_id);
    args.function = model::RawChatFunction::git_ai;
    args.usage = model::LLMCallFrom::git_ai;
    auto stream = co_await models_->llm_raw_chat(std::move(context), std::move(model), std::move(args));
    if (!stream) co_return std::unexpected(GitError::of_model(std::move(stream.error())));

    auto [tx, rx] = GitStreamQueue::make(co_await asio::this_coro::executor, commit_message_queue_capacity);
    // The task takes over the model stream and the sending end, so the receiver can be returned at
    // once while events are still coming in.
    forwarders_.spawn(forward_commit_message(std::move(*stream), std::move(tx), sleep_));
    co_return std::move(rx);
}

}  // namespace corvo::git
